// The only translation unit that sees Boost.Asio and Boost.Beast.
#include "platform/http/server.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/base/log.h"

namespace vorkel::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The server's ResponseWriter: keeps the answer until the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) {
      Logf("http: invalid WriteHeader code %d", status);
      status = 500;
    }
    wrote_ = true;
    status_ = status;
    sent_ = header_;
  }
  void Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (BodyAllowedForStatus(status_)) body_.append(data);
  }

  bool wrote() const { return wrote_; }
  int status() const { return wrote_ ? status_ : 200; }
  Header& sent_header() { return wrote_ ? sent_ : header_; }
  std::string& body() { return body_; }

 private:
  Header header_;
  Header sent_;
  bool wrote_ = false;
  int status_ = 200;
  std::string body_;
};

struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::string remote;
  // Touched on the connection's strand; atomic because Shutdown reads it from there while
  // the coroutine may be running a handler on a worker.
  std::atomic<bool> idle{true};
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

std::string HTTPDateNow() {
  return FormatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// A malformed request, as opposed to a peer that went away mid-message.
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The request parser, refusing any field too long for Beast's fields container (it keeps
// offsets in 16 bits and throws beyond them) before it is stored; trailers included.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  explicit RequestParser(size_t max_field_bytes) : max_field_bytes_(max_field_bytes) {}

 private:
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > max_field_bytes_ || value.size() > max_field_bytes_) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }

  const size_t max_field_bytes_;
};

// Whether the message's transfer codings, when it has any, end in "chunked". Beast ignores
// any other list, which would leave the body to be read as the next request.
bool TransferCodingsFramed(const bhttp::fields& fields) {
  auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  std::string final_coding;
  for (auto it = first; it != last; ++it) {
    for (auto token : bhttp::token_list(it->value())) final_coding = std::string(token);
  }
  return beast::iequals(final_coding, "chunked");
}

// The bytes of request bodies held across connections.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t cap) : cap_(cap) {}
  bool Take(uint64_t n) {
    uint64_t used = used_.load();
    do {
      if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void Give(uint64_t n) { used_ -= n; }

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

// One request's share of the budget, given back when the request is done.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { budget_.Give(held_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  // Grows the share to `n` bytes; false when the budget has no room for it.
  bool GrowTo(uint64_t n) {
    if (n <= held_) return true;
    if (!budget_.Take(n - held_)) return false;
    held_ = n;
    return true;
  }

 private:
  BodyBudget& budget_;
  uint64_t held_ = 0;
};

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    std::string lower = v;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(token) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        body_budget(options.max_buffered_body_bytes),
        workers(static_cast<size_t>(std::max(1, options.worker_threads))),
        light_workers(static_cast<size_t>(std::max(1, options.light_threads))) {}

  ~Impl() {
    workers.join();
    light_workers.join();
  }

  Result<void> Listen();
  asio::awaitable<void> Accept();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> Answer(Conn& conn, Request& req, unsigned version, bool keep_alive);
  asio::awaitable<void> WritePlain(Conn& conn, int status, unsigned version);
  void RunHandler(BufferedWriter& w, Request& req);
  void Forget(const std::shared_ptr<Conn>& conn);
  uint64_t BodyLimit(const Request& req) const;
  void RunIO();

  const ServerOptions options;
  const Handler handler;
  BodyBudget body_budget;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::thread_pool workers;
  asio::thread_pool light_workers;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::once_flag shutdown_once;

  // Guards the members below.
  std::mutex mu;
  std::condition_variable conns_cv;
  std::set<std::shared_ptr<Conn>> conns;
};

Result<void> Server::Impl::Listen() {
  const std::string& address = options.address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, service, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Errorf("listen tcp %s: %s", address, ec ? ec.message() : "no address");
  }
  tcp::endpoint ep = results.begin()->endpoint();
  if (acceptor.open(ep.protocol(), ec); ec) return Errorf("listen tcp %s: socket: %s", address, ec.message());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Errorf("listen tcp %s: setsockopt: %s", address, ec.message());
  }
  if (acceptor.bind(ep, ec); ec) return Errorf("listen tcp %s: bind: %s", address, ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Errorf("listen tcp %s: listen: %s", address, ec.message());
  }
  port = acceptor.local_endpoint().port();
  return Ok();
}

asio::awaitable<void> Server::Impl::Accept() {
  asio::steady_timer backoff(ioc);
  auto delay = std::chrono::milliseconds(5);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping) co_return;
      // Out of descriptors and the like: wait a little and try again.
      Logf("http: Accept error: %s; retrying in %dms", ec.message(), delay.count());
      backoff.expires_after(delay);
      co_await backoff.async_wait(kTuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    boost::system::error_code ep_ec;
    auto remote = socket.remote_endpoint(ep_ec);
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->remote = ep_ec ? "" : FormatEndpoint(remote);
    {
      std::scoped_lock lock(mu);
      conns.insert(conn);
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, Session(conn), [this, conn](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          Logf("http: connection %s: %s", conn->remote, ex.what());
        } catch (...) {
          Logf("http: connection %s: unknown exception", conn->remote);
        }
      }
      Forget(conn);
    });
  }
}

void Server::Impl::Forget(const std::shared_ptr<Conn>& conn) {
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.socket().close(ignored);
  std::scoped_lock lock(mu);
  conns.erase(conn);
  conns_cv.notify_all();
}

asio::awaitable<void> Server::Impl::WritePlain(Conn& conn, int status, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(StatusText(status));
  res.prepare_payload();
  conn.stream.expires_after(options.write_timeout);
  co_await bhttp::async_write(conn.stream, res, kTuple);
}

uint64_t Server::Impl::BodyLimit(const Request& req) const {
  uint64_t limit = options.body_limit ? options.body_limit(req) : 0;
  return limit == 0 ? options.max_body_bytes : limit;
}

// Runs the I/O loop until the context stops. An exception escaping a handler would end the
// thread and with it every connection it serves: log it and go on.
void Server::Impl::RunIO() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Logf("http: I/O thread: %s", e.what());
    } catch (...) {
      Logf("http: I/O thread: unknown exception");
    }
  }
}

void Server::Impl::RunHandler(BufferedWriter& w, Request& req) {
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    Logf("http: panic serving %s: %s", req.remote_addr, e.what());
    if (!w.wrote()) WriteError(w, "Internal Server Error", 500);
    w.header().Set("Connection", "close");
    w.sent_header().Set("Connection", "close");
  } catch (...) {
    Logf("http: panic serving %s: unknown exception", req.remote_addr);
    if (!w.wrote()) WriteError(w, "Internal Server Error", 500);
    w.sent_header().Set("Connection", "close");
  }
}

// Runs the handler on a worker and sends its answer. Returns whether the connection may
// serve another request.
asio::awaitable<bool> Server::Impl::Answer(Conn& conn, Request& req, unsigned version,
                                           bool keep_alive) {
  BufferedWriter w;
  auto home = co_await asio::this_coro::executor;
  conn.idle = false;
  const bool light = options.light_request && options.light_request(req);
  if (light) {
    co_await asio::post(asio::bind_executor(light_workers, use_awaitable));
  } else {
    co_await asio::post(asio::bind_executor(workers, use_awaitable));
  }
  RunHandler(w, req);
  co_await asio::post(asio::bind_executor(home, use_awaitable));

  const int status = w.status();
  Header& h = w.sent_header();
  std::string& body = w.body();
  const bool body_allowed = BodyAllowedForStatus(status);
  if (body_allowed && !body.empty() && !h.Has("Content-Type")) {
    h.Set("Content-Type", DetectContentType(body));
  }
  // The body is sent whole, so its length is known; a declared length is kept only for
  // HEAD, where it describes the body a GET would get.
  h.Del("Transfer-Encoding");
  if (!body_allowed) {
    h.Del("Content-Length");
  } else if (req.method != "HEAD") {
    h.Set("Content-Length", std::to_string(body.size()));
  } else if (!h.Has("Content-Length") && !body.empty()) {
    h.Set("Content-Length", std::to_string(body.size()));
  }
  if (!h.Has("Date")) h.Set("Date", HTTPDateNow());
  if (HeaderHasToken(h, "Connection", "close")) keep_alive = false;
  if (stopping) keep_alive = false;
  h.Del("Connection");

  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, values] : h.entries()) {
    for (const std::string& v : values) res.insert(name, v);
  }
  res.keep_alive(keep_alive);
  if (req.method != "HEAD" && body_allowed) res.body() = std::move(body);
  conn.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(conn.stream, res, kTuple);
  (void)n;
  co_return !ec && keep_alive;
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    if (buffer.size() == 0) {
      conn->idle = true;
      if (stopping) co_return;
      conn->stream.expires_after(first ? options.header_timeout : options.idle_timeout);
      auto [ec, n] = co_await conn->stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) co_return;  // Closed, timed out or cancelled by Shutdown.
      buffer.commit(n);
    }
    conn->idle = false;
    first = false;

    RequestParser parser(options.max_field_bytes);
    parser.header_limit(options.max_header_bytes);
    // The limit depends on the route, known once the header is read.
    parser.body_limit(boost::none);
    conn->stream.expires_after(options.header_timeout);
    auto [hec, hn] = co_await bhttp::async_read_header(conn->stream, buffer, parser, kTuple);
    (void)hn;
    const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await WritePlain(*conn, 431, 11);
      } else if (IsParseError(hec)) {
        co_await WritePlain(*conn, 400, 11);
      }
      co_return;
    }
    const auto& head = parser.get();
    if (!TransferCodingsFramed(head.base())) {
      co_await WritePlain(*conn, 400, version);
      co_return;
    }
    Request req;
    req.method = std::string(head.method_string());
    if (auto set = SetRequestTarget(req, std::string_view(head.target().data(), head.target().size()));
        !set) {
      co_await WritePlain(*conn, 400, version);
      co_return;
    }
    req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : head) {
      req.header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string(field.value()));
    }
    if (req.host.empty()) req.host = req.header.Get("Host");
    req.remote_addr = conn->remote;

    const uint64_t limit = BodyLimit(req);
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      co_await WritePlain(*conn, 413, version);
      co_return;
    }
    parser.body_limit(limit);
    // The string body reserves a declared length at once: count it from the start.
    BodyReservation reservation(body_budget);
    if (declared && !reservation.GrowTo(*declared)) {
      co_await WritePlain(*conn, 503, version);
      co_return;
    }
    if (head.version() >= 11 && !parser.is_done()) {
      auto expect = head[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        conn->stream.expires_after(options.write_timeout);
        auto [cec, cn] = co_await bhttp::async_write(conn->stream, cont, kTuple);
        (void)cn;
        if (cec) co_return;
      }
    }
    conn->stream.expires_after(options.body_timeout);
    while (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read_some(conn->stream, buffer, parser, kTuple);
      (void)bn;
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await WritePlain(*conn, 413, version);
        } else if (bec == bhttp::error::header_limit) {
          co_await WritePlain(*conn, 431, version);
        } else if (IsParseError(bec)) {
          co_await WritePlain(*conn, 400, version);
        }
        co_return;  // Timed out, closed or cancelled otherwise.
      }
      if (!reservation.GrowTo(parser.get().body().size())) {
        co_await WritePlain(*conn, 503, version);
        co_return;
      }
    }
    conn->stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    req.body = std::move(parser.get().body());
    if (!co_await Answer(*conn, req, version, keep_alive)) co_return;
  }
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen() { return impl_->Listen(); }

int Server::port() const { return impl_->port; }

void Server::Serve() {
  Impl& s = *impl_;
  auto guard = asio::make_work_guard(s.ioc);
  asio::co_spawn(s.ioc, s.Accept(), asio::detached);
  std::unique_ptr<asio::signal_set> signals;
  if (s.options.stop_on_signals) {
    signals = std::make_unique<asio::signal_set>(s.ioc, SIGINT, SIGTERM);
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      // Shutdown waits for connections, which need the I/O threads: not on one of them.
      std::thread([this] { Shutdown(); }).detach();
    });
  }
  std::vector<std::thread> threads;
  for (int i = 1; i < std::max(1, s.options.io_threads); ++i) {
    threads.emplace_back([&s] { s.RunIO(); });
  }
  s.RunIO();
  for (auto& t : threads) t.join();
  s.workers.join();
  s.light_workers.join();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  std::call_once(s.shutdown_once, [&] {
    s.stopping = true;
    asio::post(s.acceptor.get_executor(), [&s] {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
    });
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::scoped_lock lock(s.mu);
      live.assign(s.conns.begin(), s.conns.end());
    }
    for (const auto& conn : live) {
      asio::post(conn->stream.get_executor(), [conn] {
        if (conn->idle) conn->stream.cancel();
      });
    }
    std::unique_lock lock(s.mu);
    if (!s.conns_cv.wait_for(lock, grace, [&s] { return s.conns.empty(); })) {
      for (const auto& conn : s.conns) {
        asio::post(conn->stream.get_executor(), [conn] {
          boost::system::error_code ignored;
          conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          conn->stream.cancel();
        });
      }
    }
    lock.unlock();
    s.ioc.stop();
  });
}

}  // namespace vorkel::platform::http
