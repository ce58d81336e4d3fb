#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

// One connection: reads requests one after another and answers each from memory.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, PageState& state) : stream_(std::move(socket)), state_(state) {}

  void run() { readRequest(); }

 private:
  void readRequest() {
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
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

  void answer() {
    std::string_view target = request_.target();
    target = target.substr(0, target.find('?'));
    response_ = {};
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    if (target == "/ping") {
      state_.lastPing.store(nowNs());
      response_.result(http::status::no_content);
      return;
    }
    if (target == "/") {
      const std::string& doc =
          state_.tabMode.load() ? state_.heartbeatDocument : state_.pageDocument;
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/html; charset=utf-8");
      response_.set(http::field::cache_control, "no-store");
      response_.body() = http::span_body<const char>::value_type(doc.data(), doc.size());
    } else {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.set("X-Content-Type-Options", "nosniff");
      response_.body() = http::span_body<const char>::value_type(kNotFound.data(), kNotFound.size());
    }
    response_.prepare_payload();
    // A reply to HEAD states the length but carries no body, or the connection would lose its framing.
    if (request_.method() == http::verb::head) response_.body() = {};
  }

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
  http::request<http::string_body> request_;
  http::response<http::span_body<const char>> response_;
  PageState& state_;
};

}  // namespace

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
      }
      // Other accept errors (for example too many open files) are passing: keep listening.
      accept();
    });
  }

  PageState& state;
  asio::io_context io{1};
  tcp::acceptor acceptor;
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
