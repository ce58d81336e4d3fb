// The page server: the page document at "/", the heartbeat at "/ping", the user's settings saved
// at "/settings", 404 for everything else; only for requests addressed to this server, and the
// heartbeat and the settings only from the page itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ondrel {

class SettingsStore;

// The bytes that replace the first "</body>" of the page in browser-tab mode: the page build's
// heartbeat script (a ping every 4 s, only from the page as the top document), then "</body>".
std::string heartbeatElement();

// Put before the heartbeat script when a browser was found but no folder was safe for its private
// profile: the page then tells the user why it opened in the default browser.
inline constexpr std::string_view kNoProfileNote =
    "<script type=\"application/json\" id=\"launcher-note\">\"no-profile\"</script>";

// The page with its first "</body>" replaced by the heartbeat script (after `kNoProfileNote` when
// `noProfile`); an unchanged copy when the page has no closing body tag.
std::string heartbeatVariant(std::string_view page, bool noProfile = false);

// What the server shares with the rest of the launcher. The page is a view of bytes that outlive
// the server (the launcher's own, built into the program), never copied. The heartbeat variant is
// made once, before tabMode is first set, and read only while it is set. lastPing and tabMode are
// read and written from several threads.
struct PageState {
  std::string_view pageDocument;
  std::string heartbeatDocument;
  std::atomic<std::int64_t> lastPing{0};
  std::atomic<bool> tabMode{false};
  // Set before the server runs, and outliving it. With a store, the page document carries the
  // settings (an element before its "</head>") and PUT /settings saves them; without one the page
  // is served as it is and "/settings" is not found.
  SettingsStore* settings = nullptr;
};

// What one connection may cost the server. A request over a limit is refused and its connection
// closed; so is a connection over a time limit.
struct ServerLimits {
  // The request line and header fields together (431 above it).
  std::size_t headerBytes = 8 * 1024;
  // A request's body, which is read and dropped (413 above it); a change of settings is kept, up
  // to its own, smaller limit.
  std::size_t bodyBytes = 4 * 1024;
  // Nothing received while waiting for a request, the first one or the next on a kept-alive
  // connection.
  std::chrono::milliseconds idle{60'000};
  // From a request's first byte to its last.
  std::chrono::milliseconds request{30'000};
  // A reply the client does not take.
  std::chrono::milliseconds write{60'000};
  // After the server has stopped sending on a connection: how long (and how much) it still reads
  // and drops before closing, so that replies already sent are not lost to a reset.
  std::chrono::milliseconds drain{1'000};
  std::size_t drainBytes = 1024 * 1024;
  // Connections held at once (fewer when the process may not open enough descriptors for them
  // beside what the rest of the program needs). A new connection is always taken: at the limit,
  // or when the descriptors run out, the server first closes one it holds, the oldest of those
  // closing anyway, else the one that has waited longest for a request, else the one whose request
  // began first.
  std::size_t connections = 2048;
};

class PageServer {
 public:
  // Opens the listener on 127.0.0.1 at `port` (0: the system picks one). Null when it cannot.
  static std::unique_ptr<PageServer> open(PageState& state, std::uint16_t port = 0,
                                          const ServerLimits& limits = ServerLimits());

  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves from a background thread until this object goes away. False if that thread could not
  // be started.
  bool start();

  // Instead of start(), for a caller that drives the server on its own thread (the fuzz target,
  // so that one thread runs both ends of a connection): waits up to `wait` for the server to have
  // work, then does all the work that is ready. Returns how many steps ran.
  std::size_t step(std::chrono::milliseconds wait);

#ifndef _WIN32
  // Instead of start(), for a caller whose thread has nothing else to do while it waits (the
  // launcher): serves on the calling thread until `wakeFd` can be read or `timeoutMs` (-1: no
  // limit) has passed, whichever is first. Returns at once when `wakeFd` can already be read, so
  // the caller reads it empty before waiting again. Connections carry on from one call to the next.
  void serveUntilReadable(int wakeFd, int timeoutMs);
#endif

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/"
  std::string address() const;

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel
