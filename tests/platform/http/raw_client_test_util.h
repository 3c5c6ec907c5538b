// A blocking HTTP/1.1 client on a raw socket, for tests that talk to the real server.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/http/header.h"

namespace vorkel::platform::http {

// A blocking client on a raw socket; every read gives up after two seconds.
class Client {
 public:
  // `rcvbuf` > 0 shrinks the receive buffer, so that a client that does not read stalls the
  // server's writes soon.
  explicit Client(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Sends what the server takes; false when it closed the connection first.
  bool TrySend(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection or `ms` milliseconds pass without data.
  // Returns the bytes read; `closed` tells whether the end of the stream came.
  size_t Drain(int ms, bool* closed) {
    size_t total = buf_.size();
    buf_.clear();
    *closed = false;
    char tmp[65536];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return total;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        *closed = true;
        return total;
      }
      total += static_cast<size_t>(n);
    }
  }

  struct Response {
    int status = 0;
    Header header;
    std::string body;
  };

  // Reads one response; for a HEAD answer no body is read.
  Response Read(bool head = false) {
    Response res;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return res;
    }
    std::string head_block = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_block.find("\r\n");
    res.status = std::stoi(head_block.substr(9, 3));
    while (eol != std::string::npos) {
      size_t next = head_block.find("\r\n", eol + 2);
      std::string line = head_block.substr(eol + 2, next - eol - 2);
      size_t colon = line.find(':');
      res.header.Add(line.substr(0, colon), line.substr(colon + 2));
      eol = next;
    }
    size_t length = head ? 0 : std::stoul("0" + res.header.Get("Content-Length"));
    while (buf_.size() < length) {
      if (!Fill()) return res;
    }
    res.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return res;
  }

  // True when the server closes the connection within `ms` milliseconds.
  bool ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace vorkel::platform::http
