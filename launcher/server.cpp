#include "server.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>
#include <thread>

#include "page_data.h"
#include "platform.h"
#include "settings.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace ondrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string heartbeatElement() { return std::string(heartbeatScript()) + "</body>"; }

std::string heartbeatVariant(std::string_view page, bool noProfile) {
  static constexpr std::string_view kClosingBody = "</body>";
  const size_t at = page.find(kClosingBody);
  std::string out;
  if (at == std::string_view::npos) return std::string(page);
  const std::string heartbeat = heartbeatElement();
  out.reserve(page.size() - kClosingBody.size() + kNoProfileNote.size() + heartbeat.size());
  out.append(page.substr(0, at));
  if (noProfile) out.append(kNoProfileNote);
  out.append(heartbeat);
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

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// One request, parsed without keeping what the replies do not need: the body is read and dropped
// (but for the settings, kept up to their own limit), and of the header fields only the few below
// are kept. So a request costs the server no more than its header limit, however it is made up.
class RequestParser : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  int version = 11;
  // The target's path without its query.
  std::string path;
  // From an absolute-form target ("http://host:port/path"), which takes the place of Host.
  std::optional<std::string> targetAuthority;
  std::string host, origin, fetchSite, fetchDest;
  int hosts = 0, origins = 0, fetchSites = 0, fetchDests = 0, transferEncodings = 0;
  bool onlyChunked = true;
  // The body of a request for "/settings"; whether it was longer than they may be.
  std::string settingsBody;
  bool settingsBodyTooLarge = false;

 private:
  void on_request_impl(http::verb verb, beast::string_view, beast::string_view target,
                       int httpVersion, beast::error_code&) override {
    method = verb;
    version = httpVersion;
    std::string_view rest(target.data(), target.size());
    static constexpr std::string_view kScheme = "http://";
    if (rest.size() >= kScheme.size() &&
        equalsIgnoringCase(rest.substr(0, kScheme.size()), kScheme)) {
      rest.remove_prefix(kScheme.size());
      const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
      targetAuthority = std::string(rest.substr(0, end));
      rest.remove_prefix(end);
      path = rest.empty() || rest.front() != '/' ? "/" : "";
    }
    rest = rest.substr(0, rest.find('?'));
    path.append(rest);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    if (headerDone_) return;  // trailer fields of a chunked body count for nothing
    const std::string_view text(value.data(), value.size());
    switch (name) {
      case http::field::host:
        ++hosts;
        host = text;
        break;
      case http::field::origin:
        ++origins;
        origin = text;
        break;
      case http::field::transfer_encoding:
        ++transferEncodings;
        onlyChunked = onlyChunked && equalsIgnoringCase(text, "chunked");
        break;
      case http::field::sec_fetch_site:
        ++fetchSites;
        fetchSite = text;
        break;
      case http::field::sec_fetch_dest:
        ++fetchDests;
        fetchDest = text;
        break;
      default:
        break;
    }
  }

  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    keepSettings(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    keepSettings(body);
    return body.size();
  }

  void keepSettings(beast::string_view piece) {
    if (path != "/settings" || settingsBodyTooLarge) return;
    if (settingsBody.size() + piece.size() > kSettingsBodyBytes) {
      settingsBodyTooLarge = true;
      settingsBody.clear();
      return;
    }
    settingsBody.append(piece.data(), piece.size());
  }
  void on_finish_impl(beast::error_code&) override {}

  bool headerDone_ = false;
};

// A reply body in up to three pieces, each sent as it is: so the page document goes out with the
// settings inside it, without being copied.
struct PiecesBody {
  struct value_type {
    std::array<std::string_view, 3> pieces{};
  };

  static std::uint64_t size(const value_type& body) {
    std::uint64_t total = 0;
    for (std::string_view piece : body.pieces) total += piece.size();
    return total;
  }

  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 3>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const_buffers_type buffers;
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        buffers[i] = asio::const_buffer(body_.pieces[i].data(), body_.pieces[i].size());
      }
      return {{buffers, false}};
    }

   private:
    const value_type& body_;
  };
};

using Response = http::response<PiecesBody>;

struct Refusal {
  http::status status;
  std::string_view body;
};

constexpr Refusal kBadRequest{http::status::bad_request, "400 bad request\n"};
constexpr Refusal kForbidden{http::status::forbidden, "403 forbidden\n"};
constexpr Refusal kBodyTooLarge{http::status::payload_too_large, "413 request body too large\n"};
constexpr Refusal kMisdirected{http::status::misdirected_request, "421 misdirected request\n"};
constexpr Refusal kHeaderTooLarge{http::status::request_header_fields_too_large,
                                  "431 request header fields too large\n"};
constexpr Refusal kMethodNotAllowed{http::status::method_not_allowed, "405 method not allowed\n"};
constexpr Refusal kNotSaved{http::status::internal_server_error, "500 settings not saved\n"};

void setTextReply(Response& response, http::status status, std::string_view body) {
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body().pieces = {body};
}

// A Sec-Fetch-Dest that puts a document inside another one.
bool isFrameDestination(std::string_view dest) {
  for (std::string_view frame : {"iframe", "frame", "fencedframe", "embed", "object"}) {
    if (equalsIgnoringCase(dest, frame)) return true;
  }
  return false;
}

// Where a request was sent: one of the two names of this server, with its port.
bool isOwnAuthority(std::string_view authority, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (authority.size() <= suffix.size() ||
      authority.substr(authority.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

class Session;

// The connections the server holds, in a queue for each thing they can be doing, oldest first.
// Only the server's thread uses it.
class ConnectionTable {
 public:
  // In the order they are let go when the server needs room: one already closing, then one
  // waiting for a request (the page's keeps a connection or two open between pings), and only
  // then one with a request under way.
  enum Stage { kClosing, kWaiting, kRequest, kStages };

  // Where a connection is in the table.
  struct Place {
    std::list<Session*>::iterator at;
    Stage stage = kWaiting;
    bool listed = false;
  };

  void add(Session* session, Place& place) {
    queues_[kWaiting].push_back(session);
    place = {std::prev(queues_[kWaiting].end()), kWaiting, true};
    ++size_;
  }

  // To the end of the stage's queue, as its newest.
  void move(Place& place, Stage stage) {
    if (!place.listed) return;
    queues_[stage].splice(queues_[stage].end(), queues_[place.stage], place.at);
    place.stage = stage;
  }

  void remove(Place& place) {
    if (!place.listed) return;
    queues_[place.stage].erase(place.at);
    place.listed = false;
    --size_;
  }

  // The connection to let go first; null when none is held.
  Session* first() const {
    for (const std::list<Session*>& queue : queues_) {
      if (!queue.empty()) return queue.front();
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }

 private:
  std::list<Session*> queues_[kStages];
  std::size_t size_ = 0;
};

// One connection: reads requests one after another and answers each from memory. Every request
// goes through here, the fuzz target's included.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, PageState& state, const ServerLimits& limits, std::uint16_t port,
          ConnectionTable& table)
      : stream_(std::move(socket)),
        // Room for a whole header and a read beside it; a body passes through in pieces.
        buffer_(limits.headerBytes + 4096),
        state_(state),
        limits_(limits),
        port_(port),
        table_(table) {
    table_.add(this, place_);
  }

  ~Session() { table_.remove(place_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run() { startRequest(); }

  // Lets the connection go at once to make room for another: its descriptor is free when this
  // returns, and what it was doing ends as cancelled.
  void close() {
    table_.remove(place_);
    stream_.close();
  }

 private:
  void startRequest() {
    table_.move(place_, ConnectionTable::kWaiting);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    parser_->body_limit(limits_.bodyBytes);
    started_ = false;
    headerChecked_ = false;
    headerSize_ = 0;
    parseBuffered();
  }

  // Feeds what has arrived to the parser; answers, refuses or reads on.
  void parseBuffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      if (!started_) {
        // From its first byte a request has a bounded time to arrive whole.
        started_ = true;
        table_.move(place_, ConnectionTable::kRequest);
        stream_.expires_after(limits_.request);
      }
      const bool inHeader = !parser_->is_header_done();
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (inHeader) {
        // The request line and the fields together: the parser limits each on its own.
        headerSize_ += used;
        const std::size_t unparsed = parser_->is_header_done() ? 0 : buffer_.size();
        if (ec == http::error::header_limit || headerSize_ + unparsed > limits_.headerBytes) {
          return refuse(kHeaderTooLarge);
        }
      }
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) return refuse(kBodyTooLarge);
      if (ec) return refuse(kBadRequest);
      if (parser_->is_header_done() && !headerChecked_) {
        headerChecked_ = true;
        if (const std::optional<Refusal> refusal = checkHeader()) return refuse(*refusal);
      }
    }
    if (parser_->is_done()) return answer();
    if (buffer_.size() >= buffer_.max_size()) {
      // Only a line that never ends can fill it: the header, or a chunk's size line.
      return refuse(parser_->is_header_done() ? kBadRequest : kHeaderTooLarge);
    }
    if (!started_) stream_.expires_after(limits_.idle);
    stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, 4096)),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (!place_.listed) return;  // let go for another connection
    // End of stream, a reset or a time-out: nothing more will come. A request cut short gets no
    // reply, as there may be no one left to read it.
    if (ec) return closeGracefully();
    parseBuffered();
  }

  std::optional<Refusal> checkHeader() const {
    const RequestParser& r = *parser_;
    // Only plain chunked bodies are understood; anything else would be read with the wrong
    // length and the rest taken for another request.
    if (r.transferEncodings > 1 || !r.onlyChunked) return kBadRequest;
    if (r.hosts > 1) return kBadRequest;
    const std::optional<std::string>& authority =
        r.targetAuthority ? r.targetAuthority
                          : (r.hosts == 1 ? std::optional<std::string>(r.host) : std::nullopt);
    // A page elsewhere whose name was pointed at 127.0.0.1 sends its own name.
    if (!authority || !isOwnAuthority(*authority, port_)) return kMisdirected;
    return std::nullopt;
  }

  // True when the request comes from the page this server serves, not from another site's page
  // nor from a document in a frame (the page's own fetches say "empty").
  bool fromThePage() const {
    const RequestParser& r = *parser_;
    if (r.origins > 1 || r.fetchSites > 1 || r.fetchDests > 1) return false;
    if (r.fetchDests == 1 && isFrameDestination(r.fetchDest)) return false;
    const std::string& authority = r.targetAuthority ? *r.targetAuthority : r.host;
    if (r.origins == 1 && !equalsIgnoringCase(r.origin, "http://" + authority)) return false;
    return r.fetchSites == 0 || equalsIgnoringCase(r.fetchSite, "same-origin") ||
           equalsIgnoringCase(r.fetchSite, "none");
  }

  // The reply by path; the query string does not matter, nor the method but for the settings.
  void answer() {
    const RequestParser& r = *parser_;
    response_ = {};
    response_.version(r.version);
    response_.keep_alive(r.keep_alive());
    if (r.path == "/ping") {
      if (fromThePage()) {
        state_.lastPing.store(nowNs());
        response_.result(http::status::no_content);
      } else {
        setTextReply(response_, kForbidden.status, kForbidden.body);
        response_.prepare_payload();
      }
    } else if (r.path == "/") {
      const std::string_view doc =
          state_.tabMode.load() ? std::string_view(state_.heartbeatDocument) : state_.pageDocument;
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/html; charset=utf-8");
      response_.set(http::field::cache_control, "no-store");
      // Cross-origin isolation: the page then reads event time stamps to 5 µs instead of 100 µs,
      // which the mouse's report-rate figures need. The page loads nothing from elsewhere.
      response_.set("Cross-Origin-Opener-Policy", "same-origin");
      response_.set("Cross-Origin-Embedder-Policy", "require-corp");
      // No site may show the page in a frame: there it could be made to take clicks and keys
      // meant for another page, and in browser-tab mode its heartbeat would keep the launcher for
      // as long as that site stayed open. X-Frame-Options for engines without frame-ancestors.
      // The policy also allows only the page's own scripts and styles, by their hashes.
      response_.set("Content-Security-Policy", pagePolicy());
      response_.set("X-Frame-Options", "DENY");
      response_.set("X-Content-Type-Options", "nosniff");
      response_.body() = withSettings(doc);
      response_.prepare_payload();
    } else if (r.path == "/settings" && state_.settings) {
      answerSettings();
    } else {
      setTextReply(response_, http::status::not_found, kNotFound);
      response_.prepare_payload();
    }
    // A reply to HEAD states the length but carries no body, or the connection would lose its
    // framing.
    if (r.method == http::verb::head) response_.body() = {};
    write();
  }

  // The document with the settings element just before its "</head>", so the page has them
  // before its first script runs; as it is without a store (or without a head to put them in).
  PiecesBody::value_type withSettings(std::string_view doc) {
    const size_t head = state_.settings ? doc.find("</head>") : std::string_view::npos;
    if (head == std::string_view::npos) return {{doc}};
    settingsElement_ = state_.settings->element();
    return {{doc.substr(0, head), settingsElement_, doc.substr(head)}};
  }

  // A change of settings from the page: PUT with a JSON object. The request was read whole, so
  // the connection carries on after a refusal.
  void answerSettings() {
    const RequestParser& r = *parser_;
    std::optional<Refusal> refusal;
    if (r.method != http::verb::put) {
      refusal = kMethodNotAllowed;
      response_.set(http::field::allow, "PUT");
    } else if (!fromThePage()) {
      refusal = kForbidden;
    } else if (r.settingsBodyTooLarge) {
      refusal = kBodyTooLarge;
    } else {
      switch (state_.settings->save(r.settingsBody)) {
        case SettingsStore::SaveResult::Saved:
          response_.result(http::status::no_content);
          return;
        case SettingsStore::SaveResult::Malformed:
          refusal = kBadRequest;
          break;
        case SettingsStore::SaveResult::NotWritten:
          refusal = kNotSaved;
          break;
      }
    }
    setTextReply(response_, refusal->status, refusal->body);
    response_.prepare_payload();
  }

  // A short plain reply; then the connection closes, as what follows cannot be trusted.
  void refuse(const Refusal& refusal) {
    response_ = {};
    response_.version(11);
    setTextReply(response_, refusal.status, refusal.body);
    response_.keep_alive(false);
    response_.prepare_payload();
    write();
  }

  void write() {
    stream_.expires_after(limits_.write);
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return;  // the client is gone; the socket closes with this session
    if (!response_.keep_alive()) return closeGracefully();
    startRequest();
  }

  // Closing a socket with input still unread resets the connection, and the client then loses
  // replies it has not read yet. So stop sending, read and drop what still comes for a moment,
  // and close only then (when this session goes away).
  void closeGracefully() {
    table_.move(place_, ConnectionTable::kClosing);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    drained_ = 0;
    stream_.expires_after(limits_.drain);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 4096)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (!ec && self->drained_ < self->limits_.drainBytes) self->drain();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Response response_;
  PageState& state_;
  const ServerLimits& limits_;
  const std::uint16_t port_;
  ConnectionTable& table_;
  ConnectionTable::Place place_;
  bool started_ = false;
  bool headerChecked_ = false;
  std::size_t headerSize_ = 0;
  std::size_t drained_ = 0;
  // The settings element of the page reply being sent.
  std::string settingsElement_;
};

}  // namespace

// Descriptors the rest of the program may need beside the server's connections: the standard
// three, the server's own few, the profile's marker, the signal pipe, a sweep of old profiles, and
// one for each level of folders while the profile is removed at the end.
constexpr std::size_t kSpareDescriptors = 128;

// How many connections the server holds at most: as many as asked, but no more than the process
// may open descriptors for beside the spare ones.
std::size_t connectionLimit(std::size_t wanted) {
#ifndef _WIN32
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const rlim_t room =
        descriptors.rlim_cur > kSpareDescriptors ? descriptors.rlim_cur - kSpareDescriptors : 1;
    wanted = std::min<std::size_t>(wanted, room);
  }
#endif
  return std::max<std::size_t>(wanted, 1);
}

#ifndef _WIN32
bool isOutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}
#endif

struct PageServer::Impl {
  Impl(PageState& s, const ServerLimits& l)
      : state(s), limits(l), maxConnections(connectionLimit(l.connections)), acceptor(io) {}

  // Begins accepting connections, once, whichever way the server is run.
  void startAccepting() {
    if (accepting) return;
    accepting = true;
    accept();
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
#ifndef _WIN32
        closeOnExec(socket.native_handle());
#endif
        // At the limit the new connection takes the place of one held, so that the page's own
        // is served however many others there are.
        while (table.size() >= maxConnections) table.first()->close();
        std::make_shared<Session>(std::move(socket), state, limits, port, table)->run();
      } else if (ec == asio::error::operation_aborted) {
        return;
#ifndef _WIN32
      } else if (isOutOfDescriptors(ec)) {
        // The system says so before it looks for a waiting connection, so this says nothing of
        // one being there: wait until one is.
        return acceptWhenOneWaits();
#endif
      } else {
        return acceptAfterAPause();
      }
      accept();
    });
  }

#ifndef _WIN32
  // Out of descriptors: once a connection waits, a held one makes room for it, and it is taken
  // at once.
  void acceptWhenOneWaits() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec || table.size() == 0) return acceptAfterAPause();
      table.first()->close();
      accept();
    });
  }
#endif

  // Other accept errors, and running out of descriptors with none of them held here, are
  // passing: keep listening, after a pause, as the listener stays ready and retrying at once
  // would spin.
  void acceptAfterAPause() {
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](beast::error_code ec) {
      if (!ec) accept();
    });
  }

  PageState& state;
  const ServerLimits limits;
  const std::size_t maxConnections;
  // Before the io_context, whose end ends the sessions still in it.
  ConnectionTable table;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry{io};
  std::thread thread;
#ifndef _WIN32
  // The time limit of serveUntilReadable, and whether its wait is over.
  asio::steady_timer timeout{io};
  bool woken = false;
#endif
  std::uint16_t port = 0;
  bool accepting = false;
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<PageServer> PageServer::open(PageState& state, std::uint16_t port,
                                             const ServerLimits& limits) {
  // Asio reports resource failures while setting up by throwing; they end here as a null result.
  try {
    auto impl = std::make_unique<Impl>(state, limits);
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
    impl_->startAccepting();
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

std::size_t PageServer::step(std::chrono::milliseconds wait) {
  impl_->startAccepting();
  const std::size_t waited = wait.count() > 0 ? impl_->io.run_one_for(wait) : 0;
  return waited + impl_->io.poll();
}

#ifndef _WIN32
void PageServer::serveUntilReadable(int wakeFd, int timeoutMs) {
  Impl& impl = *impl_;
  pollfd ready{wakeFd, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 0) return;
  try {
    impl.startAccepting();
    // Watched for this call only, and never closed here: the descriptor stays the caller's.
    struct Watched {
      asio::posix::stream_descriptor descriptor;
      ~Watched() { descriptor.release(); }
    } watched{asio::posix::stream_descriptor(impl.io, wakeFd)};
    // Handlers of earlier calls, cancelled, finish as aborted and so never wake this one.
    impl.woken = false;
    const auto wake = [&impl](beast::error_code ec) {
      if (!ec) impl.woken = true;
    };
    watched.descriptor.async_wait(asio::posix::descriptor_base::wait_read, wake);
    if (timeoutMs >= 0) {
      impl.timeout.expires_after(std::chrono::milliseconds(timeoutMs));
      impl.timeout.async_wait(wake);
    }
    impl.io.restart();
    while (!impl.woken && impl.io.run_one() > 0) {
    }
    watched.descriptor.cancel();
    impl.timeout.cancel();
    impl.io.poll();
  } catch (...) {
    // As on the server's own thread: its end is not examined, and the caller goes on waiting.
  }
}
#endif

std::uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

}  // namespace ondrel
