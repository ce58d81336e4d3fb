// Entry point. The program takes no arguments, prints nothing and has no window of its own.
#include "launcher.h"
#include "page_data.h"
#include "platform.h"

#ifndef ONDREL_WATCHDOG_POLL_MS
#define ONDREL_WATCHDOG_POLL_MS 2000
#endif
#ifndef ONDREL_WATCHDOG_LIMIT_MS
#define ONDREL_WATCHDOG_LIMIT_MS 20000
#endif

namespace {

int run() {
  ondrel::raiseDescriptorLimit();
  ondrel::WatchdogTiming timing;
  timing.pollMs = ONDREL_WATCHDOG_POLL_MS;
  timing.limitNs = static_cast<std::int64_t>(ONDREL_WATCHDOG_LIMIT_MS) * 1'000'000;
  return ondrel::runLauncher(ondrel::pageDocument(), timing);
}

}  // namespace

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run(); }
#else
int main() { return run(); }
#endif
