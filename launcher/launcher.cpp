#include "launcher.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "browser.h"
#include "platform.h"
#include "server.h"

namespace ondrel {

namespace {

// Ends the process once the browser has ended and the profile is gone. What is left (on Windows
// the server's and the watch's threads; the sockets) the system takes down with the process:
// waiting for each thread to wake up and end only made the program end later.
[[noreturn]] void endNow(int status) { std::_Exit(status); }

}  // namespace

int runLauncher(std::string_view page, const WatchdogTiming& timing) {
  restrictLibrarySearch();
  // The browser's helper processes can outlive it and write to the profile; as children of this
  // process they can be waited for before the profile is removed.
  adoptOrphans();

  PageState state;
  // The watchdog counts from the start, so a page that never loads still ends the program.
  state.lastPing.store(nowNs());
  // Served straight from the program's own bytes. The heartbeat variant is made only for
  // browser-tab mode, once, when it begins.
  state.pageDocument = page;

  std::unique_ptr<PageServer> server = PageServer::open(state);
  if (!server) return 1;
  const std::string address = server->address();

  // The browser starts as early as it can: all it needs is the listening socket (connections
  // wait there until the server runs) and its profile. What follows runs while it starts.
  // The profile is declared after the server so that it is removed first on every way out.
  std::optional<ProfileDir> profile;
  std::optional<Process> process;
  const std::string browser = findBrowser();
  if (!browser.empty()) {
    profile = ProfileDir::create();
    const std::string profilePath = profile ? profile->path() : std::string();
    process = startProcess(browser,
                           {"--app=" + address, "--user-data-dir=" + profilePath, "--no-first-run",
                            "--no-default-browser-check", "--window-size=1280,860"});
  }

  // From here on a termination signal (on Windows the end of the session) ends the browser,
  // removes the profile and ends the program.
  EndWatch ending;
  // Profiles that earlier runs could not remove (a browser helper still held a file, or the
  // launcher was killed). This run's own is marked as held, so it is never taken for one. Before
  // the server runs, so a page served means the sweep is over.
  if (profile) removeLeftoverProfiles();
  ending.serve(*server);

  if (process) {
    // App-window mode: the program lives exactly as long as the browser process.
    ending.waitFor(*process);
    awaitChildren(2000);
    profile.reset();
    ending.finished();
    endNow(0);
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
  endNow(0);
}

}  // namespace ondrel
