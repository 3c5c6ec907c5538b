// The threads that alert mails and DingTalk messages are sent on: one pool per channel, each
// a small fixed set of sender threads with a bounded queue and one-shot timers, so a burst of
// alerts never starts one thread per message and a stalled mail server never delays DingTalk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

namespace vorkel::notify {

// Runs tasks on a fixed number of threads, in the order they were submitted, and timers on a
// timer thread of their own when the alert clock reaches their deadline. Timers are never
// refused and never wait behind queued tasks, so they must be short and must not block: they
// hand their sends to Submit. Every task's exceptions are caught and logged. Thread-safe. The
// destructor drops what is still queued or waiting and joins the threads (a task already
// running is finished first).
class NotifyPool {
 public:
  struct Options {
    int threads = 4;            // sender threads, started on the first submit
    size_t max_queued = 10000;  // tasks waiting for a thread; beyond it submits are refused
    std::string name = "sender";  // names the pool in its log lines ("mail", "dingtalk")
  };

  NotifyPool();
  explicit NotifyPool(Options options);
  ~NotifyPool();
  NotifyPool(const NotifyPool&) = delete;
  NotifyPool& operator=(const NotifyPool&) = delete;

  // Queues `task`. False (the task is dropped and "[notify] <name> queue full, message
  // dropped" logged) when the queue is full or the pool is stopping.
  bool Submit(std::function<void()> task);
  // Runs `task` on the timer thread once the alert clock reads at least `deadline_ms` (Unix
  // milliseconds). Dropped only when the pool is stopping.
  void SubmitAt(int64_t deadline_ms, std::function<void()> task);
  // Makes the timer thread read the clock again at once: call after moving a test clock.
  void Wake();
  // Waits until no task is queued or running and no timer is due; false on time-out. Timers
  // that are not yet due do not count. Tests only.
  bool WaitIdleForTest(std::chrono::milliseconds timeout);

 private:
  void StartLocked();
  void WorkerLoop();
  void TimerLoop();

  const Options options_;

  // Guards the members below.
  std::mutex mu_;
  std::condition_variable work_cv_;   // a task was queued, or stopping
  std::condition_variable timer_cv_;  // a timer was added, Wake, or stopping
  std::condition_variable idle_cv_;   // a task finished
  bool started_ = false;
  bool stopping_ = false;
  std::vector<std::function<void()>> queue_;  // FIFO; front at queue_head_
  size_t queue_head_ = 0;
  int running_ = 0;  // tasks and timers running
  std::multimap<int64_t, std::function<void()>> timers_;  // by deadline
  std::vector<std::thread> threads_;
};

// The process's pools: alert mails on four threads, DingTalk messages and their grouping
// timers on two.
NotifyPool& DefaultMailPool();
NotifyPool& DefaultDingTalkPool();

}  // namespace vorkel::notify
