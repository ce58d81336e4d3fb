// The page server over real loopback sockets.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http_client.h"
#include "page_data.h"
#include "platform.h"

namespace {

using testhttp::Connection;
using testhttp::fetch;
using testhttp::Reply;
using testhttp::request;

const std::string kPage =
    "<!DOCTYPE html><html><head><title>Ondrel</title></head><body><p>hi</p></body></html>\n";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith(kPage); }

  void startWith(const std::string& page,
                 const ondrel::ServerLimits& limits = ondrel::ServerLimits()) {
    server_.reset();
    state_ = std::make_unique<ondrel::PageState>();
    page_ = page;
    state_->pageDocument = page_;
    state_->heartbeatDocument = ondrel::heartbeatVariant(page);
    server_ = ondrel::PageServer::open(*state_, 0, limits);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
  }

  void TearDown() override { server_.reset(); }

  std::string page_;
  std::unique_ptr<ondrel::PageState> state_;
  std::unique_ptr<ondrel::PageServer> server_;
  std::uint16_t port_ = 0;
};

// The policy the page is served with: nothing from elsewhere, no inline code but the page's own
// (by hash), no framing.
TEST(PagePolicy, AllowsOnlyThePagesOwnCode) {
  const std::string policy(ondrel::pagePolicy());
  for (const char* must :
       {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-", "connect-src 'self'",
        "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(must), std::string::npos) << must;
  }
  for (const char* mustNot : {"unsafe-inline", "unsafe-eval", "*", "http:", "https:"}) {
    EXPECT_EQ(policy.find(mustNot), std::string::npos) << mustNot;
  }
}

TEST(HeartbeatVariant, ReplacesOnlyTheFirstClosingBodyTag) {
  const std::string element = ondrel::heartbeatElement();
  EXPECT_EQ(element.rfind("<script>", 0), 0u);
  EXPECT_EQ(element.substr(element.size() - 16), "</script></body>");
  EXPECT_NE(element.find("self===top"), std::string::npos);
  EXPECT_NE(element.find("/ping"), std::string::npos);
  struct Case {
    std::string page;
    std::string expected;
  };
  const std::string hb(ondrel::heartbeatElement());
  const Case cases[] = {
      {"<body>a</body></html>", "<body>a" + hb + "</html>"},
      {"<body>a</body>b</body>", "<body>a" + hb + "b</body>"},
      {"<body>no closing tag", "<body>no closing tag"},
      {"", ""},
      {"</BODY>", "</BODY>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ondrel::heartbeatVariant(c.page), c.expected) << c.page;
  // Without a profile for the browser it found, the page is told so, just before the script.
  EXPECT_EQ(ondrel::heartbeatVariant("<body>a</body></html>", true),
            "<body>a" + std::string(ondrel::kNoProfileNote) + hb + "</html>");
  EXPECT_EQ(ondrel::heartbeatVariant("<body>no closing tag", true), "<body>no closing tag");
}

TEST_F(ServerTest, AddressIsTheNumericLoopbackWithTheChosenPort) {
  EXPECT_NE(port_, 0);
  EXPECT_EQ(server_->address(), "http://127.0.0.1:" + std::to_string(port_) + "/");
}

TEST_F(ServerTest, RoutesByPathAloneWithExactHeaders) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", 200},           {"GET", "/?x=1&y", 200},
      {"POST", "/", 200},          {"PUT", "/?q", 200},
      {"GET", "/ping", 204},       {"POST", "/ping", 204},
      {"GET", "/ping?t=5", 204},   {"GET", "/index.html", 404},
      {"GET", "/ping/", 404},      {"GET", "/favicon.ico", 404},
      {"POST", "/nothing?x", 404}, {"GET", "//", 404},
      {"DELETE", "/PING", 404},    {"BREW", "/", 200},
      {"BREW", "/ping", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const std::optional<Reply> r =
        fetch(port_, c.method, c.target, c.method[0] == 'P' ? "body" : "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    using Headers = std::map<std::string, std::string>;
    if (c.status == 200) {
      EXPECT_EQ(r->headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                     {"Cache-Control", "no-store"},
                                     {"Cross-Origin-Opener-Policy", "same-origin"},
                                     {"Cross-Origin-Embedder-Policy", "require-corp"},
                                     {"Content-Security-Policy", std::string(ondrel::pagePolicy())},
                                     {"X-Frame-Options", "DENY"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Content-Length", std::to_string(kPage.size())},
                                     {"Connection", "close"}}));
      EXPECT_EQ(r->body, kPage);
    } else if (c.status == 204) {
      EXPECT_EQ(r->headers, (Headers{{"Connection", "close"}}));
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_EQ(r->headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Content-Length", "19"},
                                     {"Connection", "close"}}));
      EXPECT_EQ(r->body, "404 page not found\n");
    }
  }
}

TEST_F(ServerTest, HeadStatesTheLengthWithoutABodyAndKeepsTheConnectionUsable) {
  Connection c(port_);
  ASSERT_TRUE(c.send(request(port_, "HEAD", "/") + request(port_, "GET", "/ping")));
  const auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.at("Content-Length"), std::to_string(kPage.size()));
  const auto ping = c.read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);
}

TEST_F(ServerTest, HeartbeatIsServedOnlyInTabModeJustBeforeTheClosingBodyTag) {
  const std::string hb(ondrel::heartbeatElement());
  auto plain = fetch(port_, "GET", "/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body.find("setInterval"), std::string::npos);

  state_->tabMode.store(true);
  for (int load = 0; load < 3; ++load) {
    auto withBeat = fetch(port_, "GET", "/?reload=" + std::to_string(load));
    ASSERT_TRUE(withBeat);
    const size_t at = withBeat->body.find(hb);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(withBeat->body.find(hb, at + 1), std::string::npos) << "heartbeat twice";
    EXPECT_EQ(withBeat->body,
              "<!DOCTYPE html><html><head><title>Ondrel</title></head><body><p>hi</p>" + hb +
                  "</html>\n");
    EXPECT_EQ(withBeat->headers["Content-Length"], std::to_string(withBeat->body.size()));
  }
}

TEST_F(ServerTest, PageWithoutClosingBodyIsServedUnchangedInTabMode) {
  startWith("<p>no end tag");
  state_->tabMode.store(true);
  auto r = fetch(port_, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>no end tag");
}

TEST_F(ServerTest, PingStoresTheCurrentTimeForGetAndPost) {
  for (const char* method : {"GET", "POST"}) {
    state_->lastPing.store(0);
    const std::int64_t before = ondrel::nowNs();
    auto r = fetch(port_, method, "/ping");
    const std::int64_t after = ondrel::nowNs();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    const std::int64_t stored = state_->lastPing.load();
    EXPECT_GE(stored, before) << method;
    EXPECT_LE(stored, after) << method;
  }
  // Other paths leave it alone.
  state_->lastPing.store(7);
  ASSERT_TRUE(fetch(port_, "GET", "/ping/"));
  ASSERT_TRUE(fetch(port_, "GET", "/"));
  EXPECT_EQ(state_->lastPing.load(), 7);
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Connection c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(request(port_, "GET", "/ping") + request(port_, "GET", "/missing") +
                     request(port_, "POST", "/?a=b", "x=1") + request(port_, "GET", "/")));
  const int expected[] = {204, 404, 200, 200};
  for (int status : expected) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  // Still open for more.
  ASSERT_TRUE(c.send(request(port_, "GET", "/ping")));
  auto again = c.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
}

TEST_F(ServerTest, Http10RequestGetsAnHttp10ReplyAndTheConnectionCloses) {
  Connection c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPage);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndCloseOnlyTheirOwnConnection) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string bytes;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"BLAH\r\n\r\n", 400, "400 bad request\n"},
      {"GET / HTTP/9\r\n" + host + "\r\n", 400, "400 bad request\n"},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400, "400 bad request\n"},
      {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "431 request header fields too large\n"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999\r\n\r\nabc", 413,
       "413 request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Connection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->headers,
              (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                  {"X-Content-Type-Options", "nosniff"},
                                                  {"Content-Length", std::to_string(c.body.size())},
                                                  {"Connection", "close"}}));
    EXPECT_TRUE(conn.closedByServer());
  }
  auto r = fetch(port_, "GET", "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST_F(ServerTest, IdleAndHalfSentConnectionsDoNotDelayOtherClients) {
  // Hundreds of clients that connect and then stall, some mid-request, some idle after a reply.
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<Connection>(port_);
    ASSERT_TRUE(c->connected());
    if (i % 3 == 1) c->send("GET /pi");
    if (i % 3 == 2) {
      c->send(request(port_, "GET", "/ping"));
      ASSERT_TRUE(c->read());
    }
    stalled.push_back(std::move(c));
  }
  // Meanwhile, many concurrent clients load the page and ping.
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::async(std::launch::async, [this, i] {
      for (int round = 0; round < 5; ++round) {
        auto r = fetch(port_, "GET", i % 2 ? "/" : "/ping");
        if (!r || r->status != (i % 2 ? 200 : 204)) return false;
        if (i % 2 && r->body != kPage) return false;
      }
      return true;
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& f : clients) {
    ASSERT_EQ(f.wait_until(deadline), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  // The stalled connection that sent half a request is still served once it finishes.
  ASSERT_TRUE(
      stalled[1]->send("ng HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
  auto late = stalled[1]->read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 204);
}

// Reads one whole reply from a plain socket: headers, then Content-Length bytes.
std::optional<Reply> readReply(testhttp::tcp::socket& socket,
                               testhttp::beast::flat_buffer& buffer) {
  testhttp::http::response_parser<testhttp::http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  testhttp::beast::error_code ec;
  testhttp::http::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  Reply r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  return r;
}

TEST_F(ServerTest, AThousandConcurrentConnectionsWithSlowClientsAndAbruptClosesAllGetExactReplies) {
  // Two descriptors per connection in this one process (client and server side).
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 2200u) << "not enough file descriptors for this test";

  // A large page, so that replies take several writes and an abrupt close lands mid-reply. The
  // slow clients must outlive the whole test, which under the thread sanitizer on a busy machine
  // can take longer than a request's usual 30 s; the time limits have tests of their own.
  ondrel::ServerLimits patient;
  patient.idle = patient.request = patient.write = std::chrono::minutes(10);
  startWith("<html><body>" + std::string(256 * 1024, 'x') + "</body></html>", patient);
  const std::string page(state_->pageDocument);
  namespace asio = testhttp::asio;
  asio::io_context io;
  const testhttp::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port_);

  // Slow clients: half a request each, then nothing.
  std::vector<testhttp::tcp::socket> slow;
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back(io);
    slow.back().connect(server);
    asio::write(slow.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127")));
  }
  // Clients that ask for the page and hang up without reading it.
  for (int i = 0; i < 50; ++i) {
    testhttp::tcp::socket s(io);
    s.connect(server);
    asio::write(s, asio::buffer(request(port_, "GET", "/")));
    s.close();
  }
  // A thousand connections open at once, each with a request in flight.
  std::vector<testhttp::tcp::socket> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.emplace_back(io);
    testhttp::beast::error_code ec;
    clients.back().connect(server, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    asio::write(clients[i], asio::buffer(request(
                                port_, "GET", i % 4 == 0 ? "/" : (i % 4 == 1 ? "/ping" : "/x"))));
  }
  int answered = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    testhttp::beast::flat_buffer buffer;
    const auto r = readReply(clients[i], buffer);
    ASSERT_TRUE(r) << "connection " << i;
    const int expected = i % 4 == 0 ? 200 : (i % 4 == 1 ? 204 : 404);
    ASSERT_EQ(r->status, expected) << "connection " << i;
    if (expected == 200) {
      ASSERT_EQ(r->body, page);
    }
    ++answered;
  }
  EXPECT_EQ(answered, 1000);
  // The slow clients still hold their connections, and a new client is served.
  auto ping = fetch(port_, "GET", "/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);
  // A slow client that finally completes its request is answered too.
  asio::write(slow[0], asio::buffer(".0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
  testhttp::beast::flat_buffer buffer;
  const auto late = readReply(slow[0], buffer);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

// The status lines of every reply in a stream of replies.
std::vector<std::string> statusLines(const std::string& stream) {
  std::vector<std::string> lines;
  for (size_t at = stream.find("HTTP/1."); at != std::string::npos;
       at = stream.find("HTTP/1.", at + 1)) {
    lines.push_back(stream.substr(at, stream.find("\r\n", at) - at));
  }
  return lines;
}

TEST_F(ServerTest, AStreamIsAnsweredUpToWhereTheConnectionEndsAndThenClosedInOrder) {
  struct Case {
    std::string input;
    std::vector<std::string> statusLines;
  };
  const Case cases[] = {
      {request(port_, "GET", "/ping") + request(port_, "POST", "/?q", "abc") +
           request(port_, "GET", "/nope"),
       {"HTTP/1.1 204 No Content", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}},
      {request(port_, "GET", "/", "", true) + request(port_, "GET", "/ping"), {"HTTP/1.1 200 OK"}},
      {request(port_, "GET", "/ping") + "GARBAGE\r\n\r\n" + request(port_, "GET", "/"),
       {"HTTP/1.1 204 No Content", "HTTP/1.1 400 Bad Request"}},
      {request(port_, "GET", "/ping") + "GET / HT", {"HTTP/1.1 204 No Content"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(c.input));
    bool reset = true;
    EXPECT_EQ(statusLines(conn.readToEnd(&reset)), c.statusLines);
    EXPECT_FALSE(reset);
  }
}

TEST_F(ServerTest, EveryPipelinedReplyArrivesBeforeAnOrderlyCloseWhateverFollowsThem) {
  // Large replies: most of them still wait in the server's send queue when it reaches the bytes
  // that end the connection. Closing with those bytes unread would reset the connection and
  // throw the queued replies away.
  startWith("<html><body>" + std::string(64 * 1024, 'x') + "</body></html>");
  const std::string page(state_->pageDocument);
  const std::string requests = [&] {
    std::string r;
    for (int i = 0; i < 40; ++i) r += request(port_, "GET", "/");
    return r;
  }();
  struct Ending {
    std::string bytes;
    std::string lastReply;
  };
  const Ending endings[] = {
      {"GARBAGE\r\n\r\n" + std::string(200 * 1024, 'x'), "HTTP/1.1 400 Bad Request"},
      {request(port_, "GET", "/", "", true) + std::string(200 * 1024, 'y'), "HTTP/1.1 200 OK"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.lastReply);
    Connection c(port_);
    ASSERT_TRUE(c.send(requests + ending.bytes));
    for (int i = 0; i < 40; ++i) {
      const auto r = c.read();
      ASSERT_TRUE(r) << "reply " << i + 1 << " of 40 lost";
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, page);
    }
    bool reset = true;
    EXPECT_EQ(statusLines(c.readToEnd(&reset)), std::vector<std::string>{ending.lastReply});
    EXPECT_FALSE(reset);
  }
}

TEST_F(ServerTest, OnlyRequestsAddressedToThisServerAreAnswered) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string target;
    std::vector<std::string> hosts;  // one Host field each
    int status;
  };
  const Case cases[] = {
      {"/", {"127.0.0.1:" + port}, 200},
      {"/ping", {"localhost:" + port}, 204},
      {"/", {"LocalHost:" + port}, 200},
      {"/", {}, 421},
      {"/", {"127.0.0.1"}, 421},
      {"/", {"localhost"}, 421},
      {"/", {"127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1)}, 421},
      {"/", {"rebound.example:" + port}, 421},
      {"/ping", {"rebound.example"}, 421},
      {"/", {"127.0.0.1.:" + port}, 421},
      {"/", {"[::1]:" + port}, 421},
      {"/", {"127.0.0.1:" + port, "127.0.0.1:" + port}, 400},
      // The absolute form names the server itself; its Host field does not count.
      {"http://127.0.0.1:" + port + "/ping", {"rebound.example"}, 204},
      {"HTTP://LOCALHOST:" + port + "/?q=1", {"127.0.0.1:" + port}, 200},
      {"http://127.0.0.1:" + port, {}, 200},
      {"http://127.0.0.1:" + port + "/x", {"127.0.0.1:" + port}, 404},
      {"http://rebound.example:" + port + "/", {"127.0.0.1:" + port}, 421},
  };
  for (const Case& c : cases) {
    std::string bytes = "GET " + c.target + " HTTP/1.1\r\n";
    for (const std::string& h : c.hosts) bytes += "Host: " + h + "\r\n";
    SCOPED_TRACE(bytes);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(bytes + "\r\n"));
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 421) {
      EXPECT_EQ(r->body, "421 misdirected request\n");
      EXPECT_EQ(r->headers,
                (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                    {"X-Content-Type-Options", "nosniff"},
                                                    {"Content-Length", "24"},
                                                    {"Connection", "close"}}));
      EXPECT_TRUE(conn.closedByServer());
    }
    if (c.status == 200) {
      EXPECT_EQ(r->body, kPage);
    }
  }
}

TEST_F(ServerTest, OnlyThePageItselfKeepsTheHeartbeatAlive) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string host;
    std::vector<std::string> fields;
    bool fromThePage;
  };
  const Case cases[] = {
      {own, {}, true},
      {own, {"Sec-Fetch-Site: same-origin"}, true},
      {own, {"Sec-Fetch-Site: none"}, true},
      {own, {"Origin: http://" + own, "Sec-Fetch-Site: same-origin"}, true},
      {"localhost:" + std::to_string(port_),
       {"Origin: http://localhost:" + std::to_string(port_)},
       true},
      {own, {"Origin: http://evil.example"}, false},
      {own, {"Origin: null"}, false},
      {own, {"Origin: https://" + own}, false},
      {own, {"Origin: http://localhost:" + std::to_string(port_)}, false},
      {own, {"Sec-Fetch-Site: cross-site"}, false},
      {own, {"Sec-Fetch-Site: same-site"}, false},
      {own, {"Origin: http://" + own, "Sec-Fetch-Site: cross-site"}, false},
      {own, {"Origin: http://" + own, "Origin: http://evil.example"}, false},
      {own, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}, false},
      // What the page's own fetch sends, and what a document shown in a frame would.
      {own, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Dest: empty"}, true},
      {own, {"Sec-Fetch-Site: none", "Sec-Fetch-Dest: document"}, true},
      {own, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Dest: iframe"}, false},
      {own, {"Sec-Fetch-Dest: IFrame"}, false},
      {own, {"Sec-Fetch-Dest: frame"}, false},
      {own, {"Sec-Fetch-Dest: embed"}, false},
      {own, {"Sec-Fetch-Dest: empty", "Sec-Fetch-Dest: iframe"}, false},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      std::string bytes =
          std::string(method) + " /ping HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 0\r\n";
      for (const std::string& f : c.fields) bytes += f + "\r\n";
      SCOPED_TRACE(bytes);
      state_->lastPing.store(7);
      Connection conn(port_);
      ASSERT_TRUE(conn.send(bytes + "\r\n" + request(port_, "GET", "/missing")));
      const auto r = conn.read();
      ASSERT_TRUE(r);
      if (c.fromThePage) {
        EXPECT_EQ(r->status, 204);
        EXPECT_GT(state_->lastPing.load(), 7);
      } else {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "403 forbidden\n");
        EXPECT_EQ(r->headers.at("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(state_->lastPing.load(), 7);
      }
      // A refused ping is still a well-formed request: the connection goes on.
      const auto next = conn.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 404);
    }
  }
  // The page itself is served to any origin's request, as before.
  Connection conn(port_);
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: " + own +
                        "\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n\r\n"));
  const auto page = conn.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(ServerTest, BodiesOfUnclearLengthAreRefusedNotGuessed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string fields;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", chunkedHello, 200},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nTrailer: t\r\n\r\n", 200},
      {"Content-Length: 5, 5\r\n", "hello", 200},
      {"Transfer-Encoding: chunked, gzip\r\n", chunkedHello, 400},
      {"Transfer-Encoding: gzip, chunked\r\n", chunkedHello, 400},
      {"Transfer-Encoding: gzip\r\n", "hello", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedHello, 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedHello, 400},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400},
      {"Content-Length: 5, 6\r\n", "hello!", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunkedHello, 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunkedHello, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Connection conn(port_);
    // A second request behind the body: if the body's length were misread, it would be taken
    // for part of it, or the body for a request.
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\n" + host + c.fields + "\r\n" + c.body +
                          request(port_, "GET", "/ping")));
    bool reset = true;
    const std::vector<std::string> lines = statusLines(conn.readToEnd(&reset));
    EXPECT_FALSE(reset);
    if (c.status == 200) {
      EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 204 No Content"}));
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
    }
  }
}

TEST_F(ServerTest, RequestsUpToTheLimitsAreAnsweredAndLargerOnesRefused) {
  const ondrel::ServerLimits limits;
  EXPECT_EQ(limits.headerBytes, 8192u);
  EXPECT_EQ(limits.bodyBytes, 4096u);
  const std::string start =
      "POST /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // The header counts from the request line to the blank line that ends it.
  const auto withHeaderOf = [&](size_t total) {
    const std::string fixed = start + "X-Pad: \r\nContent-Length: 0\r\n\r\n";
    return start + "X-Pad: " + std::string(total - fixed.size(), 'p') +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  const auto chunked = [&](size_t total) {
    std::string body;
    for (size_t left = total; left > 0;) {
      const size_t n = std::min<size_t>(left, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      body += size + std::string(n, 'c') + "\r\n";
      left -= n;
    }
    return start + "Transfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"body at the limit", start + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'b'), 204},
      {"body over the limit", start + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'b'), 413},
      {"chunked body at the limit", chunked(4096), 204},
      {"chunked body over the limit", chunked(4097), 413},
      {"header at the limit", withHeaderOf(8192), 204},
      {"header over the limit", withHeaderOf(8193), 431},
      {"a chunk size line that never ends",
       start + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(20000, 'e'), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(c.bytes));
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 204) {
      EXPECT_TRUE(conn.closedByServer());
    }
  }
}

// How long until the server closes this connection, sending `trickle` one byte at a time every
// `every` while it waits (nothing when empty).
double secondsUntilClosed(Connection& conn, const std::string& trickle,
                          std::chrono::milliseconds every) {
  const auto started = std::chrono::steady_clock::now();
  auto& socket = conn.socket();
  socket.non_blocking(true);
  size_t sent = 0;
  for (;;) {
    char byte;
    testhttp::beast::error_code ec;
    socket.read_some(testhttp::asio::buffer(&byte, 1), ec);
    if (ec == testhttp::asio::error::eof || ec == testhttp::asio::error::connection_reset) break;
    if (!ec) continue;  // a reply's byte
    if (sent < trickle.size()) {
      testhttp::asio::write(socket, testhttp::asio::buffer(&trickle[sent++], 1), ec);
    }
    std::this_thread::sleep_for(every);
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) return 99;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

TEST_F(ServerTest, SilentAndTricklingConnectionsAreClosedAfterTheirTime) {
  // The defaults: a minute of silence, half a minute per request.
  const ondrel::ServerLimits defaults;
  EXPECT_EQ(defaults.idle, std::chrono::seconds(60));
  EXPECT_EQ(defaults.request, std::chrono::seconds(30));

  ondrel::ServerLimits limits;
  limits.idle = std::chrono::milliseconds(600);
  limits.request = std::chrono::milliseconds(1500);
  server_.reset();
  server_ = ondrel::PageServer::open(*state_, 0, limits);
  ASSERT_TRUE(server_ && server_->start());
  port_ = server_->port();

  const std::string slowRequest = request(port_, "GET", "/ping");
  struct Case {
    const char* name;
    bool askFirst;        // one request answered before the wait (a kept-alive connection)
    std::string trickle;  // sent a byte every 100 ms meanwhile
    double atLeast, atMost;
  };
  const Case cases[] = {
      {"silent from the start", false, "", 0.3, 0.6 + 1.5},
      {"silent after a reply", true, "", 0.5, 0.6 + 1.5},
      // Never idle, but the request never completes: its own time runs out.
      {"trickling a request that never ends", false,
       "GET /ping HTTP/1.1\r\nX-Slow: " + std::string(40, 's'), 1.4, 1.5 + 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    if (c.askFirst) {
      ASSERT_TRUE(conn.send(slowRequest));
      ASSERT_TRUE(conn.read());
    }
    const double took = secondsUntilClosed(conn, c.trickle, std::chrono::milliseconds(100));
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
  }
  // A request that arrives slowly (in about 0.4 s) but within its time is answered.
  Connection conn(port_);
  for (char byte : slowRequest) {
    ASSERT_TRUE(conn.send(std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::milliseconds(400) / slowRequest.size());
  }
  const auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

// The launcher's way of serving: no thread of the server's own; the waiting thread serves until a
// descriptor can be read or its time is up, and connections carry on from one wait to the next.
TEST(ServeUntilReadable, ServesOnTheCallersThreadUntilWokenOrItsTimeIsUp) {
  using Clock = std::chrono::steady_clock;
  const auto secondsSince = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  ondrel::PageState state;
  state.pageDocument = kPage;
  auto server = ondrel::PageServer::open(state);
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  const auto wakeUp = [&] { return ::write(wake[1], "x", 1) == 1; };
  const auto drain = [&] {
    char byte;
    return ::read(wake[0], &byte, 1) == 1;
  };

  // Nobody wakes it: the wait lasts its time.
  auto start = Clock::now();
  server->serveUntilReadable(wake[0], 150);
  EXPECT_GE(secondsSince(start), 0.15);
  EXPECT_LT(secondsSince(start), 2.0);

  // A client on another thread gets the page on a kept-alive connection, then wakes the wait.
  Connection kept(port);
  ASSERT_TRUE(kept.connected());
  const auto getPage = [&] {
    const bool sent = kept.send(request(port, "GET", "/"));
    const std::optional<Reply> reply = sent ? kept.read() : std::nullopt;
    const bool woke = wakeUp();
    return reply && reply->status == 200 && reply->body == kPage && woke;
  };
  start = Clock::now();
  auto first = std::async(std::launch::async, getPage);
  server->serveUntilReadable(wake[0], 10000);
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_TRUE(first.get());

  // Still readable: back at once, whatever time it was given.
  start = Clock::now();
  server->serveUntilReadable(wake[0], 5000);
  EXPECT_LT(secondsSince(start), 1.0);
  ASSERT_TRUE(drain());

  // Woken early, the time a wait was given cannot end a later one.
  auto early = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return wakeUp();
  });
  server->serveUntilReadable(wake[0], 100);
  ASSERT_TRUE(early.get());
  ASSERT_TRUE(drain());
  // The same connection, served in the next wait, which has no limit and lasts until it is woken.
  start = Clock::now();
  auto second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return getPage();
  });
  server->serveUntilReadable(wake[0], -1);
  EXPECT_GE(secondsSince(start), 0.3);
  EXPECT_TRUE(second.get());

  // The descriptors stay the caller's, still open; a new pipe in their place, most likely under
  // the same numbers, is watched as what it is.
  ASSERT_TRUE(wakeUp());
  ASSERT_TRUE(drain());
  ::close(wake[0]);
  ::close(wake[1]);
  ASSERT_EQ(::pipe(wake), 0);
  start = Clock::now();
  server->serveUntilReadable(wake[0], 300);
  EXPECT_GE(secondsSince(start), 0.3);
  ASSERT_TRUE(wakeUp());
  start = Clock::now();
  server->serveUntilReadable(wake[0], 5000);
  EXPECT_LT(secondsSince(start), 1.0);

  ::close(wake[0]);
  ::close(wake[1]);
}

// A client of a server run on the test's own thread: once connected it never blocks, so the test
// can run the server between its calls. A plain socket, made before it connects (one descriptor,
// which a test may need to have in hand before the process runs out of them).
class SteppedClient {
 public:
  SteppedClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit SteppedClient(std::uint16_t port) : SteppedClient() { connect(port); }
  ~SteppedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SteppedClient(const SteppedClient&) = delete;
  SteppedClient& operator=(const SteppedClient&) = delete;

  // The connection is made by the system (the server need not have taken it yet).
  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return connected;
  }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Replies so far; none of those asked for here has a body, so each ends with a blank line.
  std::size_t replies() {
    read();
    std::size_t n = 0;
    for (size_t at = received_.find("\r\n\r\n"); at != std::string::npos;
         at = received_.find("\r\n\r\n", at + 4)) {
      ++n;
    }
    return n;
  }

  // True once the server has closed the connection (or reset it).
  bool closedByServer() {
    read();
    return closed_;
  }

 private:
  void read() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        received_.append(chunk, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        return;
      }
    }
  }

  int fd_;
  std::string received_;
  bool closed_ = false;
};

// Runs the server on this thread until `done` holds; false if that takes unreasonably long.
template <typename Done>
bool serveUntil(ondrel::PageServer& server, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    server.step(std::chrono::milliseconds(10));
  }
  return true;
}

// The process's descriptor limit set for a while, and put back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// What a held connection is doing when a new one comes.
enum class Held { kWaiting, kRequest, kClosing };

// Brings a new connection to the state asked for, as the server sees it: each state is reached
// through a reply, so the server has taken the connection and read all it was sent.
void hold(ondrel::PageServer& server, SteppedClient& c, Held held) {
  const std::uint16_t port = server.port();
  switch (held) {
    case Held::kWaiting:
      // Kept alive after its reply, waiting for the next request.
      ASSERT_TRUE(c.send(request(port, "GET", "/ping")));
      ASSERT_TRUE(serveUntil(server, [&] { return c.replies() == 1; }));
      break;
    case Held::kRequest:
      // The next request begun in the same packet as the first, and never finished.
      ASSERT_TRUE(c.send(request(port, "GET", "/ping") + "GET /pi"));
      ASSERT_TRUE(serveUntil(server, [&] { return c.replies() == 1; }));
      break;
    case Held::kClosing:
      // Answered and closed on the server's side, which still reads what comes, for a while.
      ASSERT_TRUE(c.send(request(port, "GET", "/ping", "", true)));
      ASSERT_TRUE(serveUntil(server, [&] { return c.closedByServer(); }));
      ASSERT_EQ(c.replies(), 1u);
      break;
  }
}

TEST(ConnectionLimit, ANewConnectionIsAlwaysTakenInThePlaceOfTheLeastUsefulOneHeld) {
  using H = Held;
  struct Case {
    const char* name;
    std::vector<Held> held;  // in the order they came
    int askedAgain;          // this one sends one more request before the new one comes (-1: none)
    int letGo;
    rlim_t descriptors;  // the process's limit while the server opens (0: as it is)
  };
  const Case cases[] = {
      {"all waiting: the one waiting longest", {H::kWaiting, H::kWaiting, H::kWaiting}, -1, 0, 0},
      {"a reply makes a connection the newest waiting",
       {H::kWaiting, H::kWaiting, H::kWaiting},
       0,
       1,
       0},
      {"one waiting goes before requests under way, however old",
       {H::kRequest, H::kWaiting, H::kRequest},
       -1,
       1,
       0},
      {"all with a request under way: the one begun first",
       {H::kRequest, H::kRequest, H::kRequest},
       -1,
       0,
       0},
      {"one closing anyway goes first", {H::kWaiting, H::kRequest, H::kClosing}, -1, 2, 0},
      // The spare descriptors the rest of the program needs leave room for three connections.
      {"the descriptor limit makes the limit",
       {H::kWaiting, H::kWaiting, H::kWaiting},
       -1,
       0,
       128 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ondrel::PageState state;
    state.pageDocument = kPage;
    ondrel::ServerLimits limits;
    if (c.descriptors == 0) limits.connections = c.held.size();
    // Long enough never to end a connection while the test runs, however busy the machine.
    limits.idle = limits.request = limits.write = limits.drain = std::chrono::minutes(10);
    std::unique_ptr<ondrel::PageServer> server;
    {
      std::optional<DescriptorLimit> lowered;
      if (c.descriptors != 0) {
        lowered.emplace(c.descriptors);
        ASSERT_TRUE(lowered->set());
      }
      server = ondrel::PageServer::open(state, 0, limits);
    }
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<SteppedClient>> held;
    for (const Held h : c.held) {
      held.push_back(std::make_unique<SteppedClient>(server->port()));
      hold(*server, *held.back(), h);
    }
    if (c.askedAgain >= 0) {
      SteppedClient& again = *held[static_cast<size_t>(c.askedAgain)];
      ASSERT_TRUE(again.send(request(server->port(), "GET", "/ping")));
      ASSERT_TRUE(serveUntil(*server, [&] { return again.replies() == 2; }));
    }
    // The new connection is served; the one let go was closed before it was taken.
    SteppedClient newcomer(server->port());
    ASSERT_TRUE(newcomer.send(request(server->port(), "GET", "/ping")));
    ASSERT_TRUE(serveUntil(*server, [&] { return newcomer.replies() == 1; }));
    EXPECT_FALSE(newcomer.closedByServer());
    for (size_t i = 0; i < held.size(); ++i) {
      if (static_cast<int>(i) == c.letGo) {
        EXPECT_TRUE(serveUntil(*server, [&] { return held[i]->closedByServer(); })) << i;
      } else if (c.held[i] != Held::kClosing) {
        EXPECT_FALSE(held[i]->closedByServer()) << i;
      }
    }
  }
}

TEST(ConnectionLimit, RunningOutOfDescriptorsNeitherRefusesTheNewConnectionNorEndsAccepting) {
  ondrel::PageState state;
  state.pageDocument = kPage;
  auto holding = ondrel::PageServer::open(state);
  auto empty = ondrel::PageServer::open(state);
  ASSERT_TRUE(holding && empty);
  // Two kept-alive connections of the first server, the older one first.
  SteppedClient older(holding->port()), newer(holding->port());
  hold(*holding, older, Held::kWaiting);
  hold(*holding, newer, Held::kWaiting);
  // One more client for each server, made before the descriptors run out.
  SteppedClient toHolding, toEmpty;

  // Every descriptor the process may open taken (its limit lowered, so that it takes few).
  DescriptorLimit lowered(512);
  ASSERT_TRUE(lowered.set());
  struct Taken {
    std::vector<int> fds;
    void giveBack() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
    ~Taken() { giveBack(); }
  } taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.fds.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // The server holding connections lets the oldest go and takes the new one at once.
  ASSERT_TRUE(toHolding.connect(holding->port()));
  ASSERT_TRUE(toHolding.send(request(holding->port(), "GET", "/ping")));
  const bool served = serveUntil(*holding, [&] { return toHolding.replies() == 1; });
  const bool olderClosed = serveUntil(*holding, [&] { return older.closedByServer(); });
  const bool newerOpen = !newer.closedByServer();

  // The server holding none waits, without end, until a descriptor is free again.
  ASSERT_TRUE(toEmpty.connect(empty->port()));
  ASSERT_TRUE(toEmpty.send(request(empty->port(), "GET", "/ping")));
  for (int step = 0; step < 10; ++step) empty->step(std::chrono::milliseconds(10));
  const std::size_t repliesWhileOut = toEmpty.replies();
  taken.giveBack();
  EXPECT_TRUE(served);
  EXPECT_TRUE(olderClosed);
  EXPECT_TRUE(newerOpen);
  EXPECT_EQ(repliesWhileOut, 0u);
  EXPECT_TRUE(serveUntil(*empty, [&] { return toEmpty.replies() == 1; }));
}

TEST(PageServerOpen, FailsWhenThePortIsTaken) {
  ondrel::PageState first;
  auto a = ondrel::PageServer::open(first);
  ASSERT_TRUE(a);
  ondrel::PageState second;
  EXPECT_FALSE(ondrel::PageServer::open(second, a->port()));
}

}  // namespace
