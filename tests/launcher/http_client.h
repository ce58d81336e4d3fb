// A small blocking HTTP client for the tests: raw bytes out, parsed replies back.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // field name as sent -> value
  std::string body;
};

class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(io_) {
    beast::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Reads one reply; empty when the connection ends or the bytes are not a reply.
  // A reply to HEAD must be read with `head` set, as it carries a length but no body.
  std::optional<Reply> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    parser.skip(head);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    Reply r;
    const auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& field : msg)
      r.headers[std::string(field.name_string())] = std::string(field.value());
    r.body = msg.body();
    return r;
  }

  // True when the server closes the connection (reads end of stream) within the socket's patience.
  bool closedByServer() {
    char byte;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Stops sending, then reads until the server closes. `reset` tells whether the connection
  // ended with a reset rather than an orderly close.
  std::string readToEnd(bool* reset = nullptr) {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[16384];
    for (;;) {
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    if (reset) *reset = ec != asio::error::eof;
    return out;
  }

  tcp::socket& socket() { return socket_; }

  void close() {
    beast::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// The request as the page's own browser sends it: addressed to this server at `port`.
inline std::string request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body = "", bool close = false) {
  std::string r =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  return r + "\r\n" + body;
}

// One request on a fresh connection.
inline std::optional<Reply> fetch(std::uint16_t port, const std::string& method,
                                  const std::string& target, const std::string& body = "") {
  Connection c(port);
  if (!c.connected() || !c.send(request(port, method, target, body, true))) return std::nullopt;
  return c.read(method == "HEAD");
}

}  // namespace testhttp
