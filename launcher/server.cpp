#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "platform.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace ondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string heartbeatVariant(std::string_view page) {
  static constexpr std::string_view kClosingBody = "</body>";
  const size_t at = page.find(kClosingBody);
  std::string out;
  if (at == std::string_view::npos) return std::string(page);
  out.reserve(page.size() - kClosingBody.size() + kHeartbeatScript.size());
  out.append(page.substr(0, at));
  out.append(kHeartbeatScript);
  out.append(page.substr(at + kClosingBody.size()));
  return out;
}

namespace {

constexpr std::string_view kNotFound = "404 page not found\n";

#ifndef _WIN32
// Children such as the browser must not inherit the server's sockets.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
#endif

using Request = http::request<http::string_body>;
using Response = http::response<http::span_body<const char>>;

// The reply to one request, by path alone: the method and the query string do not matter.
void buildReply(PageState& state, const Request& request, Response& response) {
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  response = {};
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  if (target == "/ping") {
    state.lastPing.store(nowNs());
    response.result(http::status::no_content);
    return;
  }
  if (target == "/") {
    const std::string& doc = state.tabMode.load() ? state.heartbeatDocument : state.pageDocument;
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = http::span_body<const char>::value_type(doc.data(), doc.size());
  } else {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = http::span_body<const char>::value_type(kNotFound.data(), kNotFound.size());
  }
  response.prepare_payload();
  // A reply to HEAD states the length but carries no body, or the connection would lose its
  // framing.
  if (request.method() == http::verb::head) response.body() = {};
}

// One connection: reads requests one after another and answers each from memory.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, PageState& state) : stream_(std::move(socket)), state_(state) {}

  void run() { readRequest(); }

 private:
  void readRequest() {
    request_ = {};
    http::async_read(
        stream_, buffer_, request_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      // End of stream, a reset or a malformed request: this connection is done.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    answer();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code writeError, std::size_t) {
                        self->onWrite(writeError);
                      });
  }

  void answer() { buildReply(state_, request_, response_); }

  void onWrite(beast::error_code ec) {
    if (ec) return;
    if (!response_.keep_alive()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    readRequest();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Request request_;
  Response response_;
  PageState& state_;
};

}  // namespace

void answerStream(PageState& state, std::string_view input, std::string& output) {
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    beast::error_code ec;
    while (!parser.is_done() && !input.empty()) {
      const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == http::error::need_more) {
        if (used == 0) return;  // the rest is an unfinished request, as a stalled client leaves it
        ec = {};
      } else if (ec) {
        return;  // malformed: the server ends the connection here
      }
    }
    if (!parser.is_done()) return;
    Request request = parser.release();
    Response response;
    buildReply(state, request, response);
    http::response_serializer<http::span_body<const char>> serializer(response);
    serializer.split(false);
    beast::error_code writeError;
    // The serializer hands out the reply's buffers piece by piece.
    while (!serializer.is_done() && !writeError) {
      serializer.next(writeError, [&](beast::error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (const auto b : beast::buffers_range_ref(buffers)) {
          output.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        serializer.consume(n);
      });
    }
    if (!response.keep_alive()) return;
  }
}

struct PageServer::Impl {
  explicit Impl(PageState& s) : state(s), acceptor(io) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
#ifndef _WIN32
        closeOnExec(socket.native_handle());
#endif
        std::make_shared<Session>(std::move(socket), state)->run();
      } else if (ec == asio::error::operation_aborted) {
        return;
      } else {
        // Other accept errors (for example too many open files) are passing: keep listening,
        // after a pause, as the listener stays ready and retrying at once would spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code waitError) {
          if (!waitError) accept();
        });
        return;
      }
      accept();
    });
  }

  PageState& state;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry{io};
  std::thread thread;
  std::uint16_t port = 0;
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<PageServer> PageServer::open(PageState& state, std::uint16_t port) {
  // Asio reports resource failures while setting up by throwing; they end here as a null result.
  try {
    auto impl = std::make_unique<Impl>(state);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (ec) return nullptr;
#ifndef _WIN32
    closeOnExec(impl->acceptor.native_handle());
    // A fixed port (used by the test server) can be bound again while old connections linger in
    // TIME_WAIT. Not on Windows, where the same option would let another program share the port.
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    impl->acceptor.bind(endpoint, ec);
    if (ec) return nullptr;
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return nullptr;
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

bool PageServer::start() {
  try {
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] {
      try {
        impl->io.run();
      } catch (...) {
        // The server's end is not examined; the watchdog notices that pings stop.
      }
    });
    return true;
  } catch (...) {
    return false;
  }
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

}  // namespace ondrel
