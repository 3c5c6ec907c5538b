/*
 * Tests NotifyPool, a worker pool with a bounded queue and timed tasks. The first test checks that
 * two threads run at most two tasks at once, three more wait and a sixth Submit is refused. The
 * second checks that SubmitAt tasks fire only once the alert test clock reaches their time and
 * Wake is called, and that a throwing task does not stop later ones.
 */
#include "notify/notify_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "notify/alerts_test_util.h"

namespace vorkel::notify {
namespace {

using testing::AlertsTest;

class NotifyPoolTest : public AlertsTest {};

TEST_F(NotifyPoolTest, RunsOnAFewThreadsAndRefusesBeyondItsQueue) {
  NotifyPool pool({.threads = 2, .max_queued = 3});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, peak{0}, done{0};
  auto task = [&] {
    int now = ++running;
    // Lock-free maximum: retry until peak is at least this task's count; compare_exchange_weak
    // reloads p when it fails.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    --running;
    ++done;
  };
  // Two run, three wait; the sixth finds the queue full.
  ASSERT_TRUE(pool.Submit(task));
  ASSERT_TRUE(pool.Submit(task));
  while (running.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(task)) << i;
  EXPECT_FALSE(pool.Submit(task));
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(10)));
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(NotifyPoolTest, TimersFollowTheAlertClockAndFailuresStayInside) {
  NotifyPool pool({.threads = 1});
  std::atomic<int> fired{0};
  int64_t now = clock().NowMillis();
  pool.SubmitAt(now + 30000, [&] { ++fired; });
  pool.SubmitAt(now + 60000, [&] { ++fired; });
  pool.Submit([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(10)));
  EXPECT_EQ(fired.load(), 0);
  // Thirty seconds reaches only the first timer; each advance is followed by Wake before waiting
  // for the pool to go idle.
  clock().AdvanceSec(30);
  pool.Wake();
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(10)));
  EXPECT_EQ(fired.load(), 1);
  clock().AdvanceSec(30);
  pool.Wake();
  ASSERT_TRUE(pool.WaitIdleForTest(std::chrono::seconds(10)));
  EXPECT_EQ(fired.load(), 2);
}

}  // namespace
}  // namespace vorkel::notify
