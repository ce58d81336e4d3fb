// libFuzzer target: arbitrary bytes as one client's request stream, sent over a loopback
// connection to the live page server, whose session answers them exactly as it answers a browser.
// The client sends everything, stops sending and reads until the server closes. A crash, a
// sanitizer report, a connection the server never ends, or a reply that is not HTTP is a finding.
//
// Each "{port}" in the input becomes the server's port (which changes from run to run), so seeds
// can address the server by name, as its own page does. The server keeps settings, in a folder of
// its own that goes at exit, so that their route and the page's settings element are fuzzed too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform.h"
#include "server.h"
#include "settings.h"

namespace {

struct Fixture {
  ondrel::PageState state;
  std::optional<ondrel::SettingsStore> settings;
  std::unique_ptr<ondrel::PageServer> server;
  std::string port;
};

std::string settingsFolder;

void removeSettingsFolder() { ondrel::removeTree(settingsFolder); }

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->state.pageDocument =
        "<!DOCTYPE html><html><head><title>Ondrel</title></head><body><p>page</p></body></html>\n";
    fx->state.heartbeatDocument = ondrel::heartbeatVariant(fx->state.pageDocument);
    std::string folder = ondrel::tempDirectory() + "/ondrel-fuzz-settings-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) __builtin_trap();
    settingsFolder = folder;
    std::atexit(removeSettingsFolder);
    fx->state.settings = &fx->settings.emplace(folder);
    fx->server = ondrel::PageServer::open(fx->state);
    if (!fx->server) __builtin_trap();
    fx->port = std::to_string(fx->server->port());
    return fx;
  }();
  return *f;
}

std::string withPort(std::string input, const std::string& port) {
  static const std::string kPlaceholder = "{port}";
  for (size_t at = input.find(kPlaceholder); at != std::string::npos;
       at = input.find(kPlaceholder, at + port.size())) {
    input.replace(at, kPlaceholder.size(), port);
  }
  return input;
}

// Sends `input` while reading replies (so neither side can block the other), then stops sending
// and reads until the server ends the connection. This thread runs the server's side too, step
// by step, which spares a thread switch at every turn and so runs many more inputs per second.
std::string exchange(ondrel::PageServer& server, const std::string& input) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) __builtin_trap();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect does not block: under load the kernel may finish the handshake later, and a
  // blocking connect would then be cut short by libFuzzer's own alarm signal (EINTR). With other
  // tests opening thousands of loopback connections beside this one, the system can also run short
  // of local ports for a moment: both are a wait, not a finding.
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  for (int tries = 0;; ++tries) {
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
      pollfd pending{s, POLLOUT, 0};
      while (::poll(&pending, 1, 0) == 0) server.step(std::chrono::milliseconds(1));
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) break;
      errno = error;
    }
    if ((errno != EADDRNOTAVAIL && errno != EAGAIN) || tries == 2000) {
      std::fprintf(stderr, "connect to the page server failed: %s\n", std::strerror(errno));
      __builtin_trap();
    }
    server.step(std::chrono::milliseconds(1));
  }
  std::string out;
  size_t sent = 0;
  bool sending = true;
  int idleTurns = 0;
  char chunk[16384];
  for (;;) {
    bool moved = false;
    if (sending && sent == input.size()) {
      ::shutdown(s, SHUT_WR);
      sending = false;
      moved = true;
    } else if (sending) {
      const ssize_t n = ::send(s, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        moved = true;
      } else if (errno != EAGAIN) {
        sending = false;  // the server stopped reading; what it sent can still be read
      }
    }
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      moved = true;
    } else if (n == 0 || errno != EAGAIN) {
      break;  // closed (or reset) by the server
    }
    // Far longer than any answer takes; libFuzzer's own time-out reports a hang first.
    const bool serverMoved = server.step(std::chrono::milliseconds(moved ? 0 : 1)) > 0;
    idleTurns = moved || serverMoved ? 0 : idleTurns + 1;
    if (idleTurns > 30000) __builtin_trap();
  }
  ::close(s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  // Let the input decide the mode too, so both documents are served.
  f.state.tabMode.store(size > 0 && (data[0] & 1));
  const std::string input =
      withPort(std::string(reinterpret_cast<const char*>(data), size), f.port);
  const std::string out = exchange(*f.server, input);
  // Every reply the stream produced starts with a status line.
  if (!out.empty() && out.compare(0, 5, "HTTP/") != 0) __builtin_trap();
  return 0;
}
