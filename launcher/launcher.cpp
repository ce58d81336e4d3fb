#include "launcher.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "browser.h"
#include "platform.h"
#include "server.h"
#include "settings.h"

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
  // Read while the browser starts, before the server runs; it outlives the server.
  std::optional<SettingsStore> settings;

  std::unique_ptr<PageServer> server = PageServer::open(state);
  if (!server) return 1;
  const std::string address = server->address();

  // The browser starts as early as it can: all it needs is the listening socket (connections
  // wait there until the server runs) and its profile. What follows runs while it starts.
  // The profile is declared after the server so that it is removed first on every way out.
  std::optional<ProfileDir> profile;
  std::optional<Process> process;
  const std::string browser = findBrowser();
  // A stop signal from before the profile is made until the watch below is in place waits, and
  // then ends the browser and removes the profile as any other does.
  std::optional<EndSignalsHeld> held(std::in_place);
  if (!browser.empty()) {
    profile = ProfileDir::create();
    // Never a browser without a profile of its own: given an empty --user-data-dir=, Chromium
    // opens the user's everyday profile, and with one already running hands the address to it
    // and ends at once. With no folder where a profile can be made, the page opens in the default
    // browser instead, where the user sees it.
    if (profile) {
      process =
          startProcess(browser,
                       {"--app=" + address, "--user-data-dir=" + profile->path(), "--no-first-run",
                        "--no-default-browser-check", "--window-size=1280,860"},
                       &*profile);
    }
  }

  // From here on a termination signal (on Windows the end of the session) ends the browser,
  // removes the profile and ends the program.
  EndWatch ending;
  // Profiles that earlier runs could not remove (a browser helper still held a file, or the
  // launcher was killed). This run's own is marked as held, so it is never taken for one. On a
  // thread of its own, so that however many entries others put beside them, the page is served
  // at once.
  if (profile) sweepLeftoverProfilesInBackground();
  held.reset();
  // The user's settings from the last run, in the page's document; without a configuration
  // folder the page keeps them in the browser's storage as it does elsewhere.
  if (const std::string folder = configDirectory(); !folder.empty()) {
    state.settings = &settings.emplace(folder);
  }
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
    // A browser was found but not started, for want of a safe folder for its profile.
    const bool noProfile = !browser.empty() && !profile;
    state.heartbeatDocument = heartbeatVariant(page, noProfile);
    state.tabMode.store(true);
    // The URL handler, and whatever it leaves behind, end as children of this process.
    ending.reapEveryChild();
    openDefault(address);
  }
  while (!ending.sleepUnlessEnded(timing.pollMs)) {
    // Monotonic time on both sides: setting the system's clock neither ends the page early nor
    // keeps the program for ever.
    if (nowNs() - state.lastPing.load() > timing.limitNs) break;
  }
  profile.reset();
  ending.finished();
  endNow(0);
}

}  // namespace ondrel
