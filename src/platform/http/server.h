// The HTTP/1.1 server: a few I/O threads with one coroutine per connection (keep-alive),
// and a fixed pool of worker threads on which each parsed request runs its whole handler.
// Answers are buffered whole and sent when the handler returns.
//
// Time-outs: a connection waiting for the next request is closed after idle_timeout, and
// a request header must arrive within header_timeout; reading bodies and writing answers
// are not timed. Bodies above max_body_bytes get 413, headers above max_header_bytes 431,
// requests that do not parse 400; each of these closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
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
  // Longest wait for a complete request header, from the first wait on it. Default 30 s.
  std::chrono::milliseconds header_timeout{30'000};
  // Longest wait for the next request on a kept-alive connection. Default 120 s.
  std::chrono::milliseconds idle_timeout{120'000};
  // Largest request body. Default 64 MiB.
  uint64_t max_body_bytes = 64ull << 20;
  // Largest request header block. Default 1 MiB.
  uint32_t max_header_bytes = 1u << 20;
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
