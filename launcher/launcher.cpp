#include "launcher.h"

#include <optional>
#include <string>
#include <vector>

#include "browser.h"
#include "platform.h"
#include "server.h"

namespace ondrel {

int runLauncher(std::string_view page, const WatchdogTiming& timing) {
  PageState state;
  // The watchdog counts from the start, so a page that never loads still ends the program.
  state.lastPing.store(nowNs());
  state.pageDocument.assign(page);
  state.heartbeatDocument = heartbeatVariant(page);

  std::unique_ptr<PageServer> server = PageServer::open(state);
  if (!server) return 1;
  server->start();
  const std::string address = server->address();

  // Declared after the server so that it is removed first on every way out.
  std::optional<TempDir> profile;
  const std::string browser = findBrowser();
  if (!browser.empty()) {
    profile = TempDir::create("ondrel-");
    const std::string profilePath = profile ? profile->path() : std::string();
    std::optional<Process> process = startProcess(
        browser, {"--app=" + address, "--user-data-dir=" + profilePath, "--no-first-run",
                  "--no-default-browser-check", "--window-size=1280,860"});
    if (process) {
      // App-window mode: the program lives exactly as long as the browser process.
      process->wait();
      return 0;
    }
  }

  // Browser-tab mode: the page pings while it is open; the program ends once the pings stop.
  state.tabMode.store(true);
  openDefault(address);
  for (;;) {
    sleepMs(timing.pollMs);
    if (nowNs() - state.lastPing.load() > timing.limitNs) break;
  }
  return 0;
}

}  // namespace ondrel
