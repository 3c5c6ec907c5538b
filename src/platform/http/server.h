// The HTTP/1.1 server: a few I/O threads with one coroutine per connection (keep-alive),
// and a fixed pool of worker threads on which each parsed request runs its whole handler
// (requests the options mark as never waiting run on the I/O thread itself).
// Answers are buffered whole and sent when the handler returns.
//
// Time-outs: a connection waiting for the next request is closed after idle_timeout, a
// request header must arrive within header_timeout, its whole body within body_timeout, and
// each answer must be taken by the client within write_timeout. Bodies above the route's
// limit get 413, headers above max_header_bytes or a field above max_field_bytes 431,
// bodies beyond the shared body budget 503, requests that do not parse (a Transfer-Encoding
// that does not end in "chunked" included) 400; each of these closes the connection.
// No exception raised while serving one connection ends an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/response.h"

namespace vorkel::platform::http {

struct ServerOptions {
  // "host:port" to listen on; an empty host means every IPv4 address, port 0 a free port.
  // Default "0.0.0.0:8282".
  std::string address = "0.0.0.0:8282";
  // Threads running socket I/O. Default 2.
  int io_threads = 2;
  // Threads running handlers; requests beyond that wait their turn. Default 16.
  int worker_threads = 16;
  // Requests for which this returns true (called once the request is read) run on
  // their own light_threads instead, so that they are answered while every worker waits on
  // something slow, such as a stalled database. Unset: every request runs on the workers.
  std::function<bool(const Request&)> light_request;
  // Requests for which this returns true (called once the request is read, before
  // light_request) run their handler on the I/O thread that read them, with no hand-off to
  // another thread. Only for handlers that never wait (no database, network or file reads):
  // every other connection of that thread waits while one runs. Unset: none.
  std::function<bool(const Request&)> io_thread_request;
  // Threads for light requests. Default 2.
  int light_threads = 2;
  // Longest wait for a complete request header, from the first wait on it. Default 30 s.
  std::chrono::milliseconds header_timeout{30'000};
  // Longest wait for the next request on a kept-alive connection. Default 120 s.
  std::chrono::milliseconds idle_timeout{120'000};
  // Longest wait for a whole request body, from the end of its header. Default 30 s.
  std::chrono::milliseconds body_timeout{30'000};
  // Longest time for the client to take one answer. Default 60 s.
  std::chrono::milliseconds write_timeout{60'000};
  // Largest request body unless body_limit says otherwise. Default 1 MiB.
  uint64_t max_body_bytes = 1u << 20;
  // The body limit of one request, called with its method, path and header (no body yet);
  // 0 means max_body_bytes. Unset: max_body_bytes for every request.
  std::function<uint64_t(const Request&)> body_limit;
  // Bytes of request bodies held at once across all connections; a body that would go
  // beyond gets 503. Default 64 MiB.
  uint64_t max_buffered_body_bytes = 64ull << 20;
  // Largest request header block. Default 1 MiB.
  uint32_t max_header_bytes = 1u << 20;
  // Largest name or value of one header (or trailer) field. Default 60 KiB.
  uint32_t max_field_bytes = 60u << 10;
  // Whether Serve ends (gracefully) on SIGINT and SIGTERM. Default false.
  bool stop_on_signals = false;
};

// Thread safety: Listen, then Serve on one thread; Shutdown may be called from any thread.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Shuts down (without grace) when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Fails with "listen tcp <address>: <reason>".
  [[nodiscard]] Result<void> Listen();
  // The port bound by Listen (useful with port 0); 0 before.
  int port() const;

  // Accepts and serves connections until Shutdown (or a signal, when enabled); returns
  // once every connection and running handler has ended. REQUIRES: Listen succeeded.
  void Serve();

  // Stops accepting, closes idle connections, lets running requests finish and answer
  // (with "Connection: close") for at most `grace`, then closes what is left and makes
  // Serve return. Later calls do nothing.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorkel::platform::http
