// A file server on 127.0.0.1 for the package download tests. It serves one body at any path
// and can misbehave the ways real mirrors do: ignore Range, send no length, drop the
// connection partway through the body, trickle the body slowly, or answer 416 or any status.
// Each request takes the next queued behaviour, or the default one when none is queued; one
// request per connection.
//
// Thread-safe. The destructor stops the server, cuts every trickle short and joins its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorkel::testing {

class DownloadServer {
 public:
  enum class Mode {
    kRange,        // honours "Range: bytes=N-" with 206 and Content-Range
    kIgnoreRange,  // always 200 with the whole body
    kNoLength,     // 200 with the whole body, no Content-Length, closed after it
    kDrop,         // like kRange, but closes the connection after `drop_after` body bytes
    kTrickle,      // like kRange, `trickle_bytes` every `trickle_ms` (cut short by the stop)
    kWrongStart,   // a 206 whose Content-Range starts at byte 0 whatever was asked
    k416,          // 416 with "Content-Range: bytes */<size>"
    kStatus,       // `status` with a short text body
  };
  struct Behaviour {
    Mode mode = Mode::kRange;
    size_t drop_after = 0;
    size_t trickle_bytes = 1024;
    int trickle_ms = 20;
    int status = 500;
  };

  explicit DownloadServer(std::string body);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(const std::string& path) const;
  const std::string& body() const { return body_; }

  void SetDefault(Behaviour b);
  void Queue(Behaviour b);
  static Behaviour Of(Mode mode) {
    Behaviour b;
    b.mode = mode;
    return b;
  }

  // The Range header of every request so far ("" when none), in order.
  std::vector<std::string> Ranges() const;
  size_t RequestCount() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Pause(int ms);  // false when the server is stopping

  const std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Guards the members below.
  mutable std::mutex mu_;
  Behaviour default_;
  std::deque<Behaviour> queue_;
  std::vector<std::string> ranges_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace vorkel::testing
