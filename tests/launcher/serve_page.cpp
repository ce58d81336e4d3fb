// Serves a page document with the launcher's own page server, for the browser tests.
// Usage: ondrel_serve_page PORT [FILE] [--tab-mode] [--no-profile] [--settings DIR]
//   FILE: serve this file instead of the embedded page (for pages joined with test settings).
//   --tab-mode: serve the heartbeat variant, as in browser-tab mode.
//   --no-profile: that variant as when no folder was safe for a browser profile.
//   --settings DIR: keep the user's settings in DIR, as the launcher does in the configuration
//   folder; without it the page keeps them in the browser's storage.
// Runs until killed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "page_data.h"
#include "platform.h"
#include "server.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [FILE] [--tab-mode] [--no-profile] [--settings DIR]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  ondrel::PageState state;
  state.lastPing.store(ondrel::nowNs());
  state.pageDocument = ondrel::pageDocument();
  std::string fromFile;
  std::optional<ondrel::SettingsStore> settings;
  bool noProfile = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tab-mode") {
      state.tabMode.store(true);
      continue;
    }
    if (arg == "--no-profile") {
      noProfile = true;
      continue;
    }
    if (arg == "--settings" && i + 1 < argc) {
      state.settings = &settings.emplace(argv[++i]);
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", arg.c_str());
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    fromFile = text.str();
    state.pageDocument = fromFile;
  }
  state.heartbeatDocument = ondrel::heartbeatVariant(state.pageDocument, noProfile);
  auto server = ondrel::PageServer::open(state, static_cast<std::uint16_t>(port));
  if (!server || !server->start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%s\n", server->address().c_str());
  std::fflush(stdout);
  for (;;) ondrel::sleepMs(60000);
}
