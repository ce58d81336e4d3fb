#include "launcher.h"

#include <optional>
#include <string>
#include <vector>

#include "browser.h"
#include "platform.h"
#include "server.h"

namespace ondrel {

int runLauncher(std::string_view page, const WatchdogTiming& timing) {
  restrictLibrarySearch();
  // The browser's helper processes can outlive it and write to the profile; as children of this
  // process they can be waited for before the profile is removed.
  adoptOrphans();
  // Before any other thread starts: from here on a termination signal (on Windows the end of the
  // session) ends the browser, removes the profile and ends the program.
  EndWatch ending;

  PageState state;
  // The watchdog counts from the start, so a page that never loads still ends the program.
  state.lastPing.store(nowNs());
  // Served straight from the program's own bytes. The heartbeat variant is made only for
  // browser-tab mode, once, when it begins.
  state.pageDocument = page;

  std::unique_ptr<PageServer> server = PageServer::open(state);
  if (!server) return 1;
  server->start();
  const std::string address = server->address();

  // Declared after the server so that it is removed first on every way out.
  std::optional<ProfileDir> profile;
  const std::string browser = findBrowser();
  if (!browser.empty() && !ending.requested()) {
    // Profiles that an earlier run could not remove (a browser helper still held a file, or the
    // launcher was killed) go before a new one is made.
    removeLeftoverProfiles();
    profile = ProfileDir::create();
    const std::string profilePath = profile ? profile->path() : std::string();
    std::optional<Process> process = startProcess(
        browser, {"--app=" + address, "--user-data-dir=" + profilePath, "--no-first-run",
                  "--no-default-browser-check", "--window-size=1280,860"});
    if (process) {
      // App-window mode: the program lives exactly as long as the browser process.
      ending.waitFor(*process);
      awaitChildren(2000);
      profile.reset();
      ending.finished();
      return 0;
    }
  }

  // Browser-tab mode: the page pings while it is open; the program ends once the pings stop.
  if (!ending.requested()) {
    state.heartbeatDocument = heartbeatVariant(page);
    state.tabMode.store(true);
    openDefault(address);
  }
  while (!ending.sleepUnlessEnded(timing.pollMs)) {
    if (nowNs() - state.lastPing.load() > timing.limitNs) break;
  }
  profile.reset();
  ending.finished();
  return 0;
}

}  // namespace ondrel
