// The page server over real loopback sockets.
#include "server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "http_client.h"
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

  void startWith(const std::string& page) {
    server_.reset();
    state_ = std::make_unique<ondrel::PageState>();
    state_->pageDocument = page;
    state_->heartbeatDocument = ondrel::heartbeatVariant(page);
    server_ = ondrel::PageServer::open(*state_);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
  }

  void TearDown() override { server_.reset(); }

  std::unique_ptr<ondrel::PageState> state_;
  std::unique_ptr<ondrel::PageServer> server_;
  std::uint16_t port_ = 0;
};

TEST(HeartbeatVariant, ReplacesOnlyTheFirstClosingBodyTag) {
  EXPECT_EQ(ondrel::kHeartbeatScript.size(), 107u);
  struct Case {
    std::string page;
    std::string expected;
  };
  const std::string hb(ondrel::kHeartbeatScript);
  const Case cases[] = {
      {"<body>a</body></html>", "<body>a" + hb + "</html>"},
      {"<body>a</body>b</body>", "<body>a" + hb + "b</body>"},
      {"<body>no closing tag", "<body>no closing tag"},
      {"", ""},
      {"</BODY>", "</BODY>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ondrel::heartbeatVariant(c.page), c.expected) << c.page;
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
  ASSERT_TRUE(c.send(request("HEAD", "/") + request("GET", "/ping")));
  const auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.at("Content-Length"), std::to_string(kPage.size()));
  const auto ping = c.read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 204);
}

TEST_F(ServerTest, HeartbeatIsServedOnlyInTabModeJustBeforeTheClosingBodyTag) {
  const std::string hb(ondrel::kHeartbeatScript);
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
  ASSERT_TRUE(c.send(request("GET", "/ping") + request("GET", "/missing") +
                     request("POST", "/?a=b", "x=1") + request("GET", "/")));
  const int expected[] = {204, 404, 200, 200};
  for (int status : expected) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  // Still open for more.
  ASSERT_TRUE(c.send(request("GET", "/ping")));
  auto again = c.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
}

TEST_F(ServerTest, Http10RequestGetsAnHttp10ReplyAndTheConnectionCloses) {
  Connection c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPage);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, MalformedRequestsCloseOnlyTheirOwnConnection) {
  const std::string bad[] = {
      "BLAH\r\n\r\n",
      "GET / HTTP/9\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\nabc",
  };
  for (const std::string& bytes : bad) {
    Connection c(port_);
    ASSERT_TRUE(c.connected());
    c.send(bytes);
    EXPECT_FALSE(c.read()) << bytes.substr(0, 40);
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
      c->send(request("GET", "/ping"));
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
  ASSERT_TRUE(stalled[1]->send("ng HTTP/1.1\r\nHost: x\r\n\r\n"));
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

  // A large page, so that replies take several writes and an abrupt close lands mid-reply.
  startWith("<html><body>" + std::string(256 * 1024, 'x') + "</body></html>");
  const std::string page = state_->pageDocument;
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
    asio::write(s, asio::buffer(request("GET", "/")));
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
    asio::write(clients[i],
                asio::buffer(request("GET", i % 4 == 0 ? "/" : (i % 4 == 1 ? "/ping" : "/x"))));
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
  asio::write(slow[0], asio::buffer(std::string(".0.0.1\r\n\r\n")));
  testhttp::beast::flat_buffer buffer;
  const auto late = readReply(slow[0], buffer);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

TEST(AnswerStream, AnswersLikeTheServerAndStopsWhereItWouldCloseTheConnection) {
  ondrel::PageState state;
  state.pageDocument = kPage;
  state.heartbeatDocument = ondrel::heartbeatVariant(kPage);
  struct Case {
    std::string input;
    std::vector<std::string> statusLines;
  };
  const Case cases[] = {
      {request("GET", "/ping") + request("POST", "/?q", "abc") + request("GET", "/nope"),
       {"HTTP/1.1 204 No Content", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}},
      {request("GET", "/", "", true) + request("GET", "/ping"), {"HTTP/1.1 200 OK"}},
      {request("GET", "/ping") + "GARBAGE\r\n\r\n" + request("GET", "/"),
       {"HTTP/1.1 204 No Content"}},
      {request("GET", "/ping") + "GET / HT", {"HTTP/1.1 204 No Content"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::string out;
    ondrel::answerStream(state, c.input, out);
    std::vector<std::string> lines;
    for (size_t at = out.find("HTTP/1."); at != std::string::npos;
         at = out.find("HTTP/1.", at + 1)) {
      lines.push_back(out.substr(at, out.find("\r\n", at) - at));
    }
    EXPECT_EQ(lines, c.statusLines) << c.input;
  }
}

TEST(PageServerOpen, FailsWhenThePortIsTaken) {
  ondrel::PageState first;
  auto a = ondrel::PageServer::open(first);
  ASSERT_TRUE(a);
  ondrel::PageState second;
  EXPECT_FALSE(ondrel::PageServer::open(second, a->port()));
}

}  // namespace
