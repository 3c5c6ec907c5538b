/*
 * Serves one fixed body over loopback HTTP, with one worker thread per accepted connection and one
 * request per connection. The constructor binds a free port and starts AcceptLoop, which hands
 * each socket to Serve. Serve reads the request head and records its Range header. It then takes
 * the next queued Behaviour, or the default, under mu_, and builds the headers before writing the
 * payload whole, cut short, or in timed slices. The destructor uses stopping_ and socket shutdowns
 * to unblock every thread before joining them.
 */
#include "support/download_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vorkel::testing {
namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE; EINTR retries, and zero or any other error gives false.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the request head; "" when the client went away or it took too long.
std::string ReadHead(int fd) {
  std::string head;
  char buf[2048];
  // Stops at the blank line that ends the head or once 64 KiB are buffered; in the latter case the
  // partial head is returned as it is. Each wait for data is limited to five seconds.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// Returns the first header whose name matches in any case, with leading spaces of the value
// removed. The search starts after the first CRLF, so the request line is never taken for a
// header.
std::string HeaderOf(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (strcasecmp(key.c_str(), name.c_str()) != 0) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
  return "";
}

// The N of "bytes=N-"; 0 when absent or not of that form.
size_t RangeStart(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0) return 0;
  // Only the first number is read, so "bytes=5-9" gives 5 and the end of the range is ignored.
  return static_cast<size_t>(std::strtoull(range.c_str() + 6, nullptr, 10));
}

}  // namespace

DownloadServer::DownloadServer(std::string body) : body_(std::move(body)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads
  // back into port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DownloadServer::~DownloadServer() {
  // stopping_ is set before the shutdown, so AcceptLoop returns when its accept4 then fails
  // instead of retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before workers_ is taken, so no worker can be added after the swap.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(mu_);
    // Shutting down each open connection wakes a worker blocked in poll or recv; trickling workers
    // see stopping_ within 5 ms through Pause.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::string DownloadServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void DownloadServer::SetDefault(Behaviour b) {
  std::scoped_lock lock(mu_);
  default_ = b;
}

void DownloadServer::Queue(Behaviour b) {
  std::scoped_lock lock(mu_);
  queue_.push_back(b);
}

std::vector<std::string> DownloadServer::Ranges() const {
  std::scoped_lock lock(mu_);
  return ranges_;
}

size_t DownloadServer::RequestCount() const {
  std::scoped_lock lock(mu_);
  // Each request whose head was read adds one entry to ranges_; connections that sent no head are
  // not counted.
  return ranges_.size();
}

void DownloadServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::scoped_lock lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool DownloadServer::Pause(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Sleeps in 5 ms steps so a stop cuts a long pause short.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_;
}

void DownloadServer::Serve(int fd) {
  std::string head = ReadHead(fd);
  if (!head.empty()) {
    std::string range = HeaderOf(head, "Range");
    Behaviour b;
    {
      std::scoped_lock lock(mu_);
      ranges_.push_back(range);
      // Queued behaviours are used once each, in order; the default is never used up.
      if (!queue_.empty()) {
        b = queue_.front();
        queue_.pop_front();
      } else {
        b = default_;
      }
    }
    const size_t size = body_.size();
    size_t start = std::min(RangeStart(range), size);
    // Any Range header makes the answer partial unless the mode ignores it; a header not in
    // "bytes=" form still counts, with start 0.
    bool ranged = !range.empty() && b.mode != Mode::kIgnoreRange && b.mode != Mode::kNoLength;
    std::string out;
    std::string_view payload;
    if (b.mode == Mode::kStatus) {
      out = "HTTP/1.1 " + std::to_string(b.status) + " Status\r\nContent-Length: 5\r\n\r\nerror";
    } else if (b.mode == Mode::k416 || (ranged && RangeStart(range) >= size && size > 0)) {
      out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
            "\r\nContent-Length: 0\r\n\r\n";
    } else if (b.mode == Mode::kWrongStart && !range.empty()) {
      out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(size - 1) +
            "/" + std::to_string(size) + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      payload = body_;
    } else if (ranged) {
      // Example: a 10-byte body and "bytes=4-" give "Content-Range: bytes 4-9/10", Content-Length
      // 6 and the payload from byte 4.
      out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
            std::to_string(size - 1) + "/" + std::to_string(size) +
            "\r\nContent-Length: " + std::to_string(size - start) + "\r\n\r\n";
      payload = std::string_view(body_).substr(start);
    } else if (b.mode == Mode::kNoLength) {
      out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      payload = body_;
    } else {
      out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      payload = body_;
    }
    if (SendAll(fd, out)) {
      // The headers promise the full length, but at most drop_after body bytes follow, e.g. 3 of
      // 6, before the close below.
      if (b.mode == Mode::kDrop) {
        (void)SendAll(fd, payload.substr(0, std::min(b.drop_after, payload.size())));
      } else if (b.mode == Mode::kTrickle) {
        // Each slice is sent after its pause, so even the first bytes wait trickle_ms; a stop ends
        // the loop early.
        while (!payload.empty() && Pause(b.trickle_ms)) {
          size_t n = std::min(b.trickle_bytes, payload.size());
          if (!SendAll(fd, payload.substr(0, n))) break;
          payload.remove_prefix(n);
        }
      } else {
        (void)SendAll(fd, payload);
      }
    }
  }
  std::scoped_lock lock(mu_);
  // Removed under the lock the destructor holds while shutting sockets down, so it never shuts
  // down a descriptor number reused after this close.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace vorkel::testing
