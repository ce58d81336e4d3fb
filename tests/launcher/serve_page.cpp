// Serves a page document with the launcher's own page server, for the browser tests.
// Usage: ondrel_serve_page PORT [FILE] [--tab-mode]
//   FILE: serve this file instead of the embedded page (for pages joined with test settings).
//   --tab-mode: serve the heartbeat variant, as in browser-tab mode.
// Runs until killed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "page_data.h"
#include "platform.h"
#include "server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [FILE] [--tab-mode]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  ondrel::PageState state;
  state.lastPing.store(ondrel::nowNs());
  state.pageDocument = ondrel::pageDocument();
  std::string fromFile;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tab-mode") {
      state.tabMode.store(true);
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
  state.heartbeatDocument = ondrel::heartbeatVariant(state.pageDocument);
  auto server = ondrel::PageServer::open(state, static_cast<std::uint16_t>(port));
  if (!server || !server->start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%s\n", server->address().c_str());
  std::fflush(stdout);
  for (;;) ondrel::sleepMs(60000);
}
