/*
 * Runs the engine's scheduler against FakeProber, which answers probes without a network while
 * counting how many run at once and recording the URLs and user agents it sees. The tests check
 * that runBatch takes due monitors most overdue first up to the batch size, keeps within the
 * concurrency limit, skips any monitor already held through tryAcquireProbe, waits for all of its
 * probes, and writes each result to the monitor, node and check-log tables. Other tests cover
 * alert reminders across ticks on the fake clock, the worker switch, the start log, and the way
 * retentionPass drops monthly check-log tables and deletes old rows. SetUp turns the worker on
 * with a batch of 100, a concurrency of 20 and a fixed user agent; a test that needs other values
 * calls SetWorker before it builds the Engine.
 */
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_internal.h"
#include "engine/engine_test_util.h"
#include "monitor/checklog.h"
#include "monitor/probe.h"
#include "platform/base/log.h"
#include "support/test_db.h"

namespace vorkel::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Answers every probe as up after `delay`, or holds it until Open() when gated, and records
// the URLs and the most probes seen at once.
class FakeProber final : public monitor::Prober {
 public:
  std::chrono::milliseconds delay{0};
  // Tests set gated and delay before the engine runs, and up is atomic because a test flips it
  // between batches while probe threads read it.
  bool gated = false;
  std::atomic<bool> up{true};

  // The call records itself under the lock and notifies, so WaitInFlight wakes up. It blocks while
  // gated and decrements in_flight_ only after the delay, so max_in_flight_ counts the probes that
  // overlap during that window.
  monitor::ProbeResult ProbeHTTPWithOptions(const std::string&, const std::string& url,
                                          const std::string& user_agent, int64_t, bool,
                                          int64_t, const std::optional<monitor::HeaderMap>&) override {
    {
      std::scoped_lock lock(mu_);
      urls_.push_back(url);
      agents_.push_back(user_agent);
      // For example, three probes that enter before any of them leaves raise in_flight_ to 3, and
      // max_in_flight_ to 3 with it.
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    cv_.notify_all();
    if (gated) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return open_; });
    }
    std::this_thread::sleep_for(delay);
    {
      std::scoped_lock lock(mu_);
      --in_flight_;
    }
    if (!up) return monitor::ProbeResult{503, 7, false, "unexpected_status", ""};
    return monitor::ProbeResult{200, 7, true, "", ""};
  }

  // open_ never resets, so every probe that starts after Open() runs straight through.
  void Open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false if fewer than n probes have entered within 20 seconds.
  bool WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return in_flight_ >= n; });
  }
  std::vector<std::string> TakeURLs() {
    std::scoped_lock lock(mu_);
    // The exchange empties the list, so each call returns only the URLs probed since the previous
    // call.
    return std::exchange(urls_, {});
  }
  std::vector<std::string> Agents() {
    std::scoped_lock lock(mu_);
    return agents_;
  }
  int MaxInFlight() {
    std::scoped_lock lock(mu_);
    return max_in_flight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::vector<std::string> urls_;
  std::vector<std::string> agents_;
};

class SchedulerTest : public testing::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    SetWorker(true, 100, 20);
  }

  void SetWorker(bool enabled, int64_t batch, int64_t concurrent) {
    Configure([&](config::Config& c) {
      c.Monitor.WorkerEnabled = enabled;
      c.Monitor.BatchSize = batch;
      c.Monitor.MaxConcurrentProbes = concurrent;
      c.Monitor.UserAgent = "probe-agent/1";
    });
  }

  // `n` monitors of one owner due 100, 200, ... seconds ago, at /m1, /m2, ...
  std::vector<int64_t> AddDue(int n) {
    // All monitors share one owner. Monitor i is due 100*i seconds ago, so the highest-numbered
    // one is the most overdue, and the hour-long interval keeps them from coming due again during
    // a test.
    const int64_t user = AddUser();
    std::vector<int64_t> ids;
    for (int i = 1; i <= n; ++i) {
      ids.push_back(AddMonitor(user, "http://site.test/m" + std::to_string(i), 3600,
                               clock().NowUnix() - 100 * i));
    }
    return ids;
  }

  EngineOptions Options() {
    EngineOptions o;
    o.prober = &prober_;
    o.notifiers = notifiers();
    return o;
  }

  FakeProber prober_;
};

TEST_F(SchedulerTest, ConcurrencyBoundNeverExceeded) {
  SetWorker(true, 100, 3);
  AddDue(12);
  // The 60 ms delay makes the 12 probes overlap, so the limit of 3 is actually reached and the
  // peak comes out as exactly 3.
  prober_.delay = std::chrono::milliseconds(60);
  Engine engine(Options());
  engine.runBatch();
  EXPECT_EQ(prober_.TakeURLs().size(), 12u);
  EXPECT_EQ(prober_.MaxInFlight(), 3);
  EXPECT_THAT(prober_.Agents(), ::testing::Each(std::string("probe-agent/1")));
  // Every result was applied before the tick ended.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM " + monitor::CheckLogTableForUnix(clock().NowUnix())),
            12);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM vk_monitors WHERE current_state=1"), 12);
}

TEST_F(SchedulerTest, BatchSizeTakesTheMostOverdueFirst) {
  // With a batch of 2 over five monitors, the batches take m5 and m4 (500 and 400 s overdue), then
  // m3 and m2, then m1, and the fourth batch finds nothing due.
  SetWorker(true, 2, 20);
  AddDue(5);
  Engine engine(Options());
  engine.runBatch();
  EXPECT_THAT(prober_.TakeURLs(), UnorderedElementsAre("http://site.test/m5", "http://site.test/m4"));
  engine.runBatch();
  EXPECT_THAT(prober_.TakeURLs(), UnorderedElementsAre("http://site.test/m3", "http://site.test/m2"));
  engine.runBatch();
  EXPECT_THAT(prober_.TakeURLs(), ElementsAre("http://site.test/m1"));
  engine.runBatch();
  EXPECT_TRUE(prober_.TakeURLs().empty());
}

TEST_F(SchedulerTest, InflightMonitorIsSkipped) {
  const std::vector<int64_t> ids = AddDue(3);
  // The test holds m2's key itself, as if another probe of it were still in flight.
  ASSERT_TRUE(detail::tryAcquireProbe(ids[1], "local"));
  Engine engine(Options());
  engine.runBatch();
  EXPECT_THAT(prober_.TakeURLs(), UnorderedElementsAre("http://site.test/m1", "http://site.test/m3"));
  // The skipped monitor stays due and is not released by the batch.
  EXPECT_FALSE(detail::tryAcquireProbe(ids[1], "local"));
  // Releasing the key lets the next batch take m2.
  detail::releaseProbe(ids[1], "local");
  engine.runBatch();
  EXPECT_THAT(prober_.TakeURLs(), ElementsAre("http://site.test/m2"));
  // The batch released its own keys.
  EXPECT_TRUE(detail::tryAcquireProbe(ids[0], "local"));
  detail::releaseProbe(ids[0], "local");
}

// Ticks read the node state with the due rows: the alert counters must still move from tick
// to tick as when each check read its own row.
TEST_F(SchedulerTest, DownAlertsAndRemindersFollowTheNodeStateAcrossTicks) {
  const int64_t user = AddUser();
  const int64_t id = AddMonitor(user, "http://site.test/x", 60, clock().NowUnix() - 1);
  Engine engine(Options());
  prober_.up = false;
  // Down at t, t+61, t+122 (within the first gap of 180 s), then t+183: one reminder.
  for (int i = 0; i < 4; ++i) {
    engine.runBatch();
    clock().AdvanceSec(61);
  }
  const auto calls = mailer_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], ::testing::StartsWith("down "));
  EXPECT_THAT(calls[1], ::testing::HasSubstr("n=2"));
  EXPECT_EQ(Counters(id).first, 2);
  EXPECT_EQ(CountRows("SELECT consecutive_failures FROM vk_monitor_probe_nodes"), 4);
  EXPECT_EQ(CountRows("SELECT consecutive_failures FROM vk_monitors"), 4);

  prober_.up = true;
  // The up check sends the recovery, resets both counters and sets current_state to 1. The clock
  // has moved only 244 seconds, so all five checks land in one month's table.
  engine.runBatch();
  EXPECT_THAT(mailer_.Calls().back(), ::testing::StartsWith("recovery "));
  EXPECT_EQ(Counters(id), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(CountRows("SELECT current_state FROM vk_monitors"), 1);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM " + monitor::CheckLogTableForUnix(clock().NowUnix())),
            5);
}

TEST_F(SchedulerTest, TickWaitsForItsProbes) {
  AddDue(3);
  // The gate holds all three probes. Once WaitInFlight confirms they are running together,
  // runBatch still has not returned after 200 ms, which shows that the tick waits for its probes.
  prober_.gated = true;
  Engine engine(Options());
  std::atomic<bool> done{false};
  std::thread tick([&] {
    engine.runBatch();
    done = true;
  });
  ASSERT_TRUE(prober_.WaitInFlight(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  prober_.Open();
  tick.join();
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM " + monitor::CheckLogTableForUnix(clock().NowUnix())),
            3);
}

TEST_F(SchedulerTest, DisabledWorkerProbesNothingUntilSwitchedOn) {
  AddDue(2);
  // The worker is switched off after the monitors are added, and the log sink must then stay empty
  // over two batches.
  SetWorker(false, 100, 20);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  platform::SetLogSinkForTest([&](std::string_view line) {
    std::scoped_lock lock(lines_mu);
    lines.emplace_back(line);
  });
  Engine engine(Options());
  engine.runBatch();
  engine.runBatch();
  EXPECT_TRUE(prober_.TakeURLs().empty());
  {
    std::scoped_lock lock(lines_mu);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  platform::SetLogSinkForTest(nullptr);
  // Switching the worker back on through the configuration takes effect at the same engine's next
  // runBatch, without a new Start.
  SetWorker(true, 100, 20);
  engine.runBatch();
  EXPECT_EQ(prober_.TakeURLs().size(), 2u);
}

TEST_F(SchedulerTest, StartLogsTheEffectiveSettings) {
  // The expected log line reports concurrent=200 although 500 is configured here.
  Configure([](config::Config& c) {
    c.Monitor.WorkerEnabled = true;
    c.Monitor.MaxConcurrentProbes = 500;
  });
  std::vector<std::string> lines;
  platform::SetLogSinkForTest(
      [&](std::string_view line) { lines.push_back(vorkel::testing::LogMessage(line)); });
  {
    Engine engine(Options());
    engine.Start(nullptr);
    // The second Start on the same engine adds no log line, so only one "started" line is
    // expected.
    engine.Start(nullptr);
  }
  Configure([](config::Config& c) { c.Monitor.WorkerEnabled = false; });
  {
    Engine engine(Options());
    // A disabled worker logs the not-enabled notice in place of the settings line.
    engine.Start(nullptr);
  }
  platform::SetLogSinkForTest(nullptr);
  EXPECT_THAT(lines,
              ElementsAre("[worker] monitor worker started (tick=10s, batch=100, concurrent=200)",
                          "[worker] monitor worker 当前未启用（可在后台 /admin/settings/monitor "
                          "开启）"));
}

TEST_F(SchedulerTest, RetentionDropsOldMonthsAndOldRows) {
  using notify::testing::LocalUnix;
  struct Case {
    int64_t days;
    int64_t want_count;             // rows deleted plus tables dropped
    std::vector<int64_t> kept_days; // days of March and February whose rows remain
  } cases[] = {
      // now is 2024-03-20; rows on Dec 5, Feb 10, Feb 25, Mar 2 and Mar 19.
      {7, 2 + 1, {319}},  // Dec and Feb tables dropped, Mar 2 deleted
      {0, 1 + 1, {225, 302, 319}},       // 30 days: Dec dropped, Feb 10 deleted
      {-3, 1 + 1, {225, 302, 319}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // The clock is set in milliseconds.
    clock().Set(LocalUnix(2024, 3, 20) * 1000);
    for (auto [m, d] : std::vector<std::pair<int, int>>{{12, 5}, {2, 10}, {2, 25}, {3, 2}, {3, 19}}) {
      const int64_t at = LocalUnix(m == 12 ? 2023 : 2024, m, d);
      // The rows all belong to monitor 1, and each lands in the monthly table of its own
      // timestamp.
      ASSERT_TRUE(monitor::InsertCheckLog(db(), 1, "local", "default", 200, 5, 1, "", "", at).ok());
    }
    Configure([&](config::Config& cfg) { cfg.Monitor.LogRetentionDays = c.days; });
    Engine engine(Options());
    // The starting value of 99 shows whether retentionPass writes the days it used.
    int64_t days = 99;
    EXPECT_EQ(engine.retentionPass(&days), c.want_count);
    // Zero or negative configured days fall back to 30.
    EXPECT_EQ(days, c.days > 0 ? c.days : 30);
    std::vector<int64_t> kept;
    for (const char* table : {"vk_check_logs_202312", "vk_check_logs_202402", "vk_check_logs_202403"}) {
      auto rows = db().GetAllPrepared(std::string("SELECT checked_at FROM ") + table);
      // A query on a dropped table fails, and that table then counts as having no rows left.
      if (!rows.ok()) continue;  // dropped
      for (const auto& r : *rows) {
        const time_t t = static_cast<time_t>(r.at("checked_at").int64());
        struct tm tm;
        localtime_r(&t, &tm);
        // Each kept row is encoded as month*100+day, so Mar 19 becomes 319.
        kept.push_back((tm.tm_mon + 1) * 100 + tm.tm_mday);
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept_days);
    // All three tables are dropped so the next case starts from empty months.
    ASSERT_TRUE(monitor::DropCheckLogTables(
                    db(), {"vk_check_logs_202312", "vk_check_logs_202402", "vk_check_logs_202403"})
                    .ok());
  }
}

TEST_F(SchedulerTest, RetentionWithoutConfigurationKeepsItsDays) {
  // With no base configuration, retentionPass returns 0 and leaves the days value at 12,
  // untouched.
  config::ResetBaseConfigForTest();
  Engine engine(Options());
  int64_t days = 12;
  EXPECT_EQ(engine.retentionPass(&days), 0);
  EXPECT_EQ(days, 12);
}

}  // namespace
}  // namespace vorkel::engine
