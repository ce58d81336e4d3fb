// The launcher's lifetime: serve the page, show it, wait for the user to be done, clean up.
#pragma once

#include <cstdint>
#include <string_view>

namespace ondrel {

struct WatchdogTiming {
  // How long to sleep between checks of the last heartbeat.
  int pollMs = 2000;
  // The heartbeat is lost once more than this has passed since the last one.
  std::int64_t limitNs = 20'000'000'000;
};

// Runs the whole program for the given page document. Returns 1 when the loopback listener
// cannot be opened; otherwise, once the page is no longer in use and the profile is removed,
// ends the process itself with status 0.
int runLauncher(std::string_view page, const WatchdogTiming& timing);

}  // namespace ondrel
