#include "notify/notify_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/log.h"

namespace vorkel::notify {
namespace {

using platform::AlertClock;
using platform::Logf;
using platform::Sprintf;

// Where the timer thread waits on real time, it re-reads the clock at least this often, so a
// clock that jumps (a test clock, a wall-clock step) is noticed soon.
constexpr int64_t kMaxTimerWaitMs = 1000;

void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    Logf("[notify] task failed: %s", e.what());
  } catch (...) {
    Logf("[notify] task failed");
  }
}

}  // namespace

NotifyPool::NotifyPool() : NotifyPool(Options{}) {}

NotifyPool::NotifyPool(Options options) : options_(options) {}

NotifyPool::~NotifyPool() {
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void NotifyPool::StartLocked() {
  if (started_) return;
  started_ = true;
  int n = options_.threads > 0 ? options_.threads : 1;
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { WorkerLoop(); });
  threads_.emplace_back([this] { TimerLoop(); });
}

bool NotifyPool::Submit(std::function<void()> task) {
  {
    std::scoped_lock lock(mu_);
    if (!stopping_ && queue_.size() - queue_head_ < options_.max_queued) {
      StartLocked();
      queue_.push_back(std::move(task));
      work_cv_.notify_one();
      return true;
    }
  }
  Logf("[notify] %s queue full, message dropped", options_.name);
  return false;
}

void NotifyPool::SubmitAt(int64_t deadline_ms, std::function<void()> task) {
  std::scoped_lock lock(mu_);
  if (stopping_) return;
  StartLocked();
  timers_.emplace(deadline_ms, std::move(task));
  timer_cv_.notify_all();
}

void NotifyPool::Wake() {
  std::scoped_lock lock(mu_);
  timer_cv_.notify_all();
}

bool NotifyPool::WaitIdleForTest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  return idle_cv_.wait_until(lock, deadline, [&] {
    bool timer_due = !timers_.empty() && timers_.begin()->first <= AlertClock().NowMillis();
    return queue_.size() == queue_head_ && running_ == 0 && !timer_due;
  });
}

void NotifyPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || queue_head_ < queue_.size(); });
    if (stopping_) return;
    std::function<void()> task = std::move(queue_[queue_head_++]);
    if (queue_head_ == queue_.size()) {
      queue_.clear();
      queue_head_ = 0;
    }
    ++running_;
    lock.unlock();
    RunGuarded(task);
    task = nullptr;  // captured state goes before the pool counts the task as done
    lock.lock();
    --running_;
    idle_cv_.notify_all();
  }
}

void NotifyPool::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    int64_t now = AlertClock().NowMillis();
    while (!stopping_ && !timers_.empty() && timers_.begin()->first <= now) {
      // Run here rather than through the queue: a full queue must not lose a timer, since
      // timers release state (a DingTalk grouping window) that later alerts wait on.
      auto node = timers_.extract(timers_.begin());
      ++running_;
      lock.unlock();
      RunGuarded(node.mapped());
      node.mapped() = nullptr;
      lock.lock();
      --running_;
      idle_cv_.notify_all();
    }
    int64_t wait_ms = kMaxTimerWaitMs;
    if (!timers_.empty()) {
      wait_ms = std::min(wait_ms, timers_.begin()->first - AlertClock().NowMillis());
    }
    timer_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(wait_ms, 1)));
  }
}

// Never destroyed: senders may still run while static objects are torn down at exit.
NotifyPool& DefaultMailPool() {
  static NotifyPool* pool = new NotifyPool({.threads = 4, .name = "mail"});
  return *pool;
}

NotifyPool& DefaultDingTalkPool() {
  static NotifyPool* pool = new NotifyPool({.threads = 2, .name = "dingtalk"});
  return *pool;
}

}  // namespace vorkel::notify
