/*
 * Relays TCP connections from a free loopback port to a fixed host and port, with one thread per
 * connection, and lets a test freeze all traffic by flipping an atomic flag. The acceptor thread
 * adds relay threads to relays_ under mu_. Each relay connects out, then copies bytes both ways
 * until either side closes or fails. The destructor sets stopping_, which each loop checks at
 * least every 50 ms, then joins the acceptor and every relay.
 */
#include "support/stall_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vorkel::testing {

StallProxy::StallProxy(std::string host, int port) : host_(std::move(host)), target_port_(port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // If bind or listen fails, no acceptor starts and port() stays 0.
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

StallProxy::~StallProxy() {
  stopping_ = true;
  // joinable covers the case where the constructor returned before starting the acceptor.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::scoped_lock lock(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  ::close(listen_fd_);
}

void StallProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout lets the loop notice stopping_ within about 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    std::scoped_lock lock(mu_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void StallProxy::Relay(int client) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(target_port_);
  int server = -1;
  // If the target cannot be resolved or reached, server stays -1, the copy loop is skipped and the
  // client is simply closed.
  if (::getaddrinfo(host_.c_str(), service.c_str(), &hints, &res) == 0) {
    server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(server, res->ai_addr, res->ai_addrlen) != 0) {
      ::close(server);
      server = -1;
    }
    ::freeaddrinfo(res);
  }
  char buf[16384];
  while (server >= 0 && !stopping_) {
    // While stalled the sockets are not read at all, so data waits in kernel buffers and both
    // peers see a link that is open but silent.
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Rechecked after poll so that bytes which became readable while a Stall arrived mid-poll are
    // not passed on.
    if (stalled_) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // A read of 0 or less means that side closed or failed, and a short send also ends the
      // relay; in both cases both sockets are closed below, and the other peer sees the close.
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        done = true;
      }
    }
    if (done) break;
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace vorkel::testing
