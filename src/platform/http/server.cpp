// The server's listening side: binding, accepting, the I/O threads and shutdown. A request
// on a connection is read in server_session.cpp and answered in server_answer.cpp.
#include "platform/http/server.h"

#include <exception>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/server_internal.h"

namespace vorkel::platform::http {
namespace {

using detail::asio::use_awaitable;
using detail::kTuple;
namespace asio = detail::asio;
namespace beast = detail::beast;
namespace bhttp = detail::bhttp;
using tcp = detail::tcp;
using detail::Conn;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

Result<void> Server::Impl::Listen() {
  const std::string& address = options.address;
  // rfind takes the last colon, so "[::1]:80" gives host "[::1]" and service "80"; the brackets
  // are stripped next.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host, as in ":8080", binds every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  // The passive flag asks for addresses fit for binding; only the first result is used.
  auto results = resolver.resolve(host, service, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Errorf("listen tcp %s: %s", address, ec ? ec.message() : "no address");
  }
  tcp::endpoint ep = results.begin()->endpoint();
  if (acceptor.open(ep.protocol(), ec); ec) return Errorf("listen tcp %s: socket: %s", address, ec.message());
  // Set before bind, so the port can be bound again while old connections on it linger in
  // TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    return Errorf("listen tcp %s: setsockopt: %s", address, ec.message());
  }
  if (acceptor.bind(ep, ec); ec) return Errorf("listen tcp %s: bind: %s", address, ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Errorf("listen tcp %s: listen: %s", address, ec.message());
  }
  // Read back from the bound socket, so a service of "0" yields the port the system picked.
  port = acceptor.local_endpoint().port();
  return Ok();
}

asio::awaitable<void> Server::Impl::Accept() {
  asio::steady_timer backoff(ioc);
  // The retry delay doubles after each failed accept (5, 10, 20 ms …) up to 1000 ms, and is reset
  // to 5 ms after a success.
  auto delay = std::chrono::milliseconds(5);
  while (!stopping) {
    // Each socket is placed on the next io_context in turn, so its session runs on that context's
    // thread.
    auto [ec, socket] = co_await acceptor.async_accept(NextContext(), kTuple);
    if (ec) {
      // Closing the acceptor in Shutdown makes the pending accept fail with operation_aborted;
      // both that and stopping end the loop.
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
    // The peer may already be gone; then the error is swallowed and remote stays "".
    auto remote = socket.remote_endpoint(ep_ec);
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->remote = ep_ec ? "" : FormatEndpoint(remote);
    {
      // Registered under mu before the session starts, so Shutdown's snapshot of conns includes
      // it.
      std::scoped_lock lock(mu);
      conns.insert(conn);
    }
    auto ex = conn->stream.get_executor();
    // Runs when Session ends, normally or by exception. The lambda's copy of conn keeps the
    // connection alive until Forget has closed it and removed it from conns.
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
  // Wakes a Shutdown waiting for conns to become empty.
  conns_cv.notify_all();
}

uint64_t Server::Impl::BodyLimit(const Request& req) const {
  // A per-request limit of 0, or no body_limit callback, falls back to max_body_bytes.
  uint64_t limit = options.body_limit ? options.body_limit(req) : 0;
  return limit == 0 ? options.max_body_bytes : limit;
}

asio::io_context& Server::Impl::NextContext() {
  // A relaxed atomic counter taken modulo the count cycles through the contexts; it only spreads
  // load, so no ordering is needed.
  return *iocs[next_context.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
}

// Runs the I/O loop until the context stops. An exception escaping a handler would end the
// thread and with it every connection it serves: log it and go on.
void Server::Impl::RunIO(asio::io_context& context) {
  while (true) {
    try {
      // run returns normally once the context is stopped; after an exception, the loop enters run
      // again on the same context.
      context.run();
      return;
    } catch (const std::exception& e) {
      Logf("http: I/O thread: %s", e.what());
    } catch (...) {
      Logf("http: I/O thread: unknown exception");
    }
  }
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// Zero grace: idle connections are cancelled and the rest are shut down at once. After an earlier
// Shutdown, call_once makes this do nothing.
Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<void> Server::Listen() { return impl_->Listen(); }

int Server::port() const { return impl_->port; }

void Server::Serve() {
  Impl& s = *impl_;
  // Work guards keep run from returning while a context has momentarily nothing to do. They live
  // until Serve returns, so only stop() in Shutdown ends the loops.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : s.iocs) guards.push_back(asio::make_work_guard(*context));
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
  // Every context in iocs after the first gets its own thread; the calling thread runs s.ioc
  // itself below.
  for (size_t i = 1; i < s.iocs.size(); ++i) {
    threads.emplace_back([&s, i] { s.RunIO(*s.iocs[i]); });
  }
  s.RunIO(s.ioc);
  for (auto& t : threads) t.join();
  // The close that Shutdown posts may not have run before the loop stopped; no I/O thread
  // runs now, so close the listener here, before Serve returns.
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  // workers and light_workers are joined last, after every I/O thread has ended.
  s.workers.join();
  s.light_workers.join();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  // Only the first call runs the body; a concurrent second caller blocks until it finishes, and
  // then returns.
  std::call_once(s.shutdown_once, [&] {
    // Set first, so that Accept's loop and its error path stop instead of retrying.
    s.stopping = true;
    // The close is posted to the acceptor's own executor rather than made from this thread; it
    // aborts the pending accept.
    asio::post(s.acceptor.get_executor(), [&s] {
      boost::system::error_code ignored;
      s.acceptor.close(ignored);
    });
    // conns is copied under mu and the cancels are posted outside the lock, since Forget takes mu
    // too.
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::scoped_lock lock(s.mu);
      live.assign(s.conns.begin(), s.conns.end());
    }
    for (const auto& conn : live) {
      asio::post(conn->stream.get_executor(), [conn] {
        // Only idle connections are cancelled now; busy ones get up to `grace` to finish their
        // answer.
        if (conn->idle) conn->stream.cancel();
      });
    }
    std::unique_lock lock(s.mu);
    // wait_for returns false when grace runs out with connections left. Each remaining one is then
    // shut down and cancelled on its own executor, while mu is still held.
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
    // Stopping every context makes each run return, so RunIO returns and Serve joins its threads
    // and finishes.
    for (auto& context : s.iocs) context->stop();
  });
}

}  // namespace vorkel::platform::http
