// Internals of the HTTP server shared by its translation units: the connection, the
// buffered answer, the body budget and the server state. Only the server's own files
// include it; it brings Boost.Asio and Boost.Beast along.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/server.h"

namespace vorkel::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The server's ResponseWriter: keeps the answer until the handler returns. Once the status
// is written the header is frozen; changes made after that go to a copy and are not sent.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override {
    if (!wrote_) return header_;
    if (!late_) late_ = std::make_unique<Header>(header_);
    return *late_;
  }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  bool wrote() const { return wrote_; }
  int status() const { return wrote_ ? status_ : 200; }
  Header& sent_header() { return header_; }
  std::string& body() { return body_; }

 private:
  Header header_;
  std::unique_ptr<Header> late_;
  bool wrote_ = false;
  int status_ = 200;
  std::string body_;
};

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

struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::string remote;
  // Touched on the connection's I/O thread; atomic because Shutdown reads it from there while
  // the coroutine may be running a handler on a worker.
  std::atomic<bool> idle{true};
};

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

// The connection's stream operations, each in a file of its own so that the heavy template
// code behind them is generated once and apart (the caller sets the deadline).
// server_read.cpp: some bytes into `buffer`.
asio::awaitable<beast::error_code> ReadSome(Conn& conn, beast::flat_buffer& buffer);
// server_read_header.cpp
asio::awaitable<beast::error_code> ReadHeader(Conn& conn, beast::flat_buffer& buffer,
                                              RequestParser& parser);
// server_read.cpp: more of the body.
asio::awaitable<beast::error_code> ReadBodySome(Conn& conn, beast::flat_buffer& buffer,
                                                RequestParser& parser);
// server_write.cpp: `head` then `body`, whole.
asio::awaitable<beast::error_code> WriteAll(Conn& conn, std::string_view head,
                                            std::string_view body);

}  // namespace vorkel::platform::http::detail

namespace vorkel::platform::http {

struct Server::Impl {
  using Conn = detail::Conn;

  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        body_budget(options.max_buffered_body_bytes),
        iocs(MakeContexts(options.io_threads)),
        workers(static_cast<size_t>(std::max(1, options.worker_threads))),
        light_workers(static_cast<size_t>(std::max(1, options.light_threads))) {}

  ~Impl() {
    workers.join();
    light_workers.join();
  }

  Result<void> Listen();
  detail::asio::awaitable<void> Accept();
  // server_session.cpp
  detail::asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  // server_answer.cpp
  detail::asio::awaitable<bool> Answer(Conn& conn, Request& req, unsigned version,
                                       bool keep_alive);
  detail::asio::awaitable<void> WritePlain(Conn& conn, int status, unsigned version);
  void RunHandler(detail::BufferedWriter& w, Request& req);

  void Forget(const std::shared_ptr<Conn>& conn);
  uint64_t BodyLimit(const Request& req) const;
  void RunIO(detail::asio::io_context& context);
  detail::asio::io_context& NextContext();

  // One single-threaded context per I/O thread: a connection lives on one of them, so its
  // handlers never run at once and need no strand.
  static std::vector<std::unique_ptr<detail::asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<detail::asio::io_context>> out;
    for (int i = 0; i < std::max(1, n); ++i) {
      out.push_back(std::make_unique<detail::asio::io_context>(1));
    }
    return out;
  }

  const ServerOptions options;
  const Handler handler;
  detail::BodyBudget body_budget;
  std::vector<std::unique_ptr<detail::asio::io_context>> iocs;
  // The first context also runs the listener, the signals and the name look-up.
  detail::asio::io_context& ioc = *iocs.front();
  detail::tcp::acceptor acceptor{ioc};
  std::atomic<size_t> next_context{0};
  detail::asio::thread_pool workers;
  detail::asio::thread_pool light_workers;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::once_flag shutdown_once;

  // Guards the members below.
  std::mutex mu;
  std::condition_variable conns_cv;
  std::set<std::shared_ptr<Conn>> conns;
};

}  // namespace vorkel::platform::http
