// A TCP relay on 127.0.0.1 that can stop passing bytes, standing in for a server that is
// alive but frozen (as one stopped with SIGSTOP is): connections stay open, nothing moves.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorkel::testing {

// Thread-safe: Stall and Resume may be called from any thread.
class StallProxy {
 public:
  // Relays every accepted connection to `host`:`port`.
  StallProxy(std::string host, int port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int port() const { return port_; }
  // While stalled, no byte is passed either way; new connections are accepted but wait.
  void Stall() { stalled_ = true; }
  void Resume() { stalled_ = false; }

 private:
  void AcceptLoop();
  void Relay(int client);

  const std::string host_;
  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards the member below.
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace vorkel::testing
