// The page server: the page document at "/", the heartbeat at "/ping", 404 for everything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ondrel {

// The bytes that replace the first "</body>" of the page in browser-tab mode: a ping every 4 s.
inline constexpr std::string_view kHeartbeatScript =
    "<script>setInterval(function(){fetch('/ping',{cache:'no-store'}).catch(function(){})},4000)"
    "</script></body>";

// The page with its first "</body>" replaced by the heartbeat script; an unchanged copy when the
// page has no closing body tag.
std::string heartbeatVariant(std::string_view page);

// What the server shares with the rest of the launcher. The two documents never change once the
// server runs; lastPing and tabMode are read and written from several threads.
struct PageState {
  std::string pageDocument;
  std::string heartbeatDocument;
  std::atomic<std::int64_t> lastPing{0};
  std::atomic<bool> tabMode{false};
};

// Answers every complete request in `input` as the server does on one connection, appending the
// replies to `output`; stops where the server would end the connection. Used to fuzz the handling.
void answerStream(PageState& state, std::string_view input, std::string& output);

class PageServer {
 public:
  // Opens the listener on 127.0.0.1 at `port` (0: the system picks one). Null when it cannot.
  static std::unique_ptr<PageServer> open(PageState& state, std::uint16_t port = 0);

  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves from a background thread until this object goes away. False if that thread could not
  // be started.
  bool start();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/"
  std::string address() const;

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrel
