// The scheduler and retention loops and the probe worker threads.
#include "engine/engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/runtime_config.h"
#include "db/group_commit.h"
#include "engine/engine_internal.h"
#include "monitor/checklog.h"
#include "monitor/checklog_writer.h"
#include "monitor/probe.h"
#include "monitor/probe_node.h"
#include "notify/notify_channel.h"
#include "notify/notify_pool.h"
#include "platform/base/log.h"
#include "platform/mysql/pool.h"

namespace vorkel::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxProbeThreads = 200;
// State commits of a tick run in at most this many transactions at once, each of at most
// this many checks; the monitors of one tick are distinct, so the groups never wait on
// each other's row locks.
constexpr int kStateCommitLanes = 4;
constexpr size_t kStateCommitGroup = 64;

// Runs tasks on threads that are made once and kept, so each thread's transfer handles (the
// prober keeps them per client) are reused across batches. Thread-safe; the destructor ends
// the threads after the queued tasks have run.
class ProbeThreads {
 public:
  ProbeThreads() = default;
  ~ProbeThreads() {
    {
      std::scoped_lock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ProbeThreads(const ProbeThreads&) = delete;
  ProbeThreads& operator=(const ProbeThreads&) = delete;

  // Grows the pool to `n` threads (at most kMaxProbeThreads); it never shrinks.
  void EnsureThreads(int n) {
    std::scoped_lock lock(mu_);
    while (static_cast<int>(threads_.size()) < std::min(n, kMaxProbeThreads)) {
      threads_.emplace_back([this] { Loop(); });
    }
  }

  void Submit(std::function<void()> task) {
    {
      std::scoped_lock lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  // Guards the members below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The slots and the running count of one batch. Thread-safe. Shared with the batch's tasks,
// so the last one can still notify after the batch has stopped waiting.
class BatchSlots {
 public:
  explicit BatchSlots(int64_t bound) : bound_(bound) {}

  // Counts a task, waiting while every slot is taken.
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ < bound_; });
    ++running_;
  }
  void Give() {
    std::scoped_lock lock(mu_);
    --running_;
    cv_.notify_all();
  }
  void WaitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  const int64_t bound_;
  // Guards running_.
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;
};

}  // namespace

struct Engine::Impl {
  explicit Impl(EngineOptions o)
      : options(o),
        prober(o.prober ? o.prober : &monitor::DefaultProber()),
        clock(o.notifiers.clock ? o.notifiers.clock : &platform::AlertClock()) {}

  // `state_db` takes the check's state updates (the tick's grouped commits), `db` the rest.
  void probeOne(const std::shared_ptr<db::Database>& db, db::Database* state_db,
                const db::RowMap& row, const config::Config* cfg,
                const config::MonitorConfig& settings);
  void schedulerLoop(int64_t tick_sec);
  void retentionLoop(int64_t days);
  // Waits until `deadline` or Stop; true on Stop.
  bool WaitStop(SteadyClock::time_point deadline) {
    std::unique_lock lock(loop_mu);
    return loop_cv.wait_until(lock, deadline, [this] { return stopping; });
  }

  Engine* owner = nullptr;       // Set once by the constructor.
  const EngineOptions options;   // Constant after construction.
  monitor::Prober* const prober;   // Not owned.
  const platform::Clock* const clock;
  // Before the threads, so it outlives every probe that queues a row on it.
  monitor::CheckLogWriter check_logs;
  ProbeThreads threads;

  // Guards the members below.
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool started = false;
  bool stopping = false;
  std::thread scheduler;
  std::thread retention;
};

void Engine::Impl::probeOne(const std::shared_ptr<db::Database>& db, db::Database* state_db,
                            const db::RowMap& row, const config::Config* cfg,
                            const config::MonitorConfig& settings) {
  using detail::Field;
  const std::string method = detail::toString(Field(row, "method"));
  const std::string url = detail::toString(Field(row, "url"));
  const int64_t timeout = detail::toInt64(Field(row, "timeout_sec"));
  const int64_t expected = detail::toInt64(Field(row, "expected_status"));
  const bool follow = detail::toInt64(Field(row, "follow_redirects")) == 1;
  const auto headers =
      monitor::ParseCustomHeadersJSON(detail::toString(Field(row, "custom_headers")));
  const monitor::ProbeResult r = prober->ProbeHTTPWithOptions(method, url, settings.UserAgent,
                                                            timeout, follow, expected, headers);
  // The check time is taken after the probe, so the next due time counts from its end.
  const int64_t checked_at = clock->NowUnix();
  monitor::CheckLogRow log;
  log.MonitorID = detail::toInt64(Field(row, "id"));
  log.ProbeNodeID = monitor::kLocalProbeNodeID;
  log.ProbeRegionCode = monitor::kDefaultProbeRegion;
  log.StatusCode = r.StatusCode;
  log.ResponseMs = r.ResponseMs;
  log.IsUp = r.IsUp ? 1 : 0;
  log.ErrorType = r.ErrorType;
  log.ErrorMessage = r.ErrorMessage;
  log.CheckedAt = checked_at;
  // State changes and alerts go out now; the check-log row waits for the next batch write.
  check_logs.Add(db, std::move(log));
  detail::applyCheckResult(state_db, cfg, &row, monitor::kLocalProbeNodeID,
                           monitor::kDefaultProbeRegion, checked_at, r.StatusCode, r.ResponseMs,
                           r.IsUp, r.ErrorType, r.ErrorMessage, options.notifiers);
}

void Engine::Impl::schedulerLoop(int64_t tick_sec) {
  const std::chrono::seconds period(tick_sec);
  SteadyClock::time_point next = SteadyClock::now() + period;
  for (;;) {
    if (WaitStop(next)) return;
    try {
      owner->runBatch();
    } catch (const std::exception& e) {
      platform::Logf("[worker] batch: %s", e.what());
    } catch (...) {
      platform::Logf("[worker] batch: unknown exception");
    }
    next += period;
    // A batch that outlasted periods is followed by one batch at once; the other missed
    // ticks are dropped, not queued.
    const SteadyClock::time_point now = SteadyClock::now();
    if (next <= now) next += ((now - next) / period) * period;
  }
}

void Engine::Impl::retentionLoop(int64_t days) {
  for (;;) {
    if (WaitStop(SteadyClock::now() + std::chrono::seconds(options.retention_period_sec))) {
      return;
    }
    try {
      (void)owner->retentionPass(&days);
    } catch (...) {
      // A failed purge is tried again at the next period.
    }
  }
}

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->owner = this;
}

Engine::~Engine() {
  {
    std::scoped_lock lock(impl_->loop_mu);
    impl_->stopping = true;
  }
  impl_->loop_cv.notify_all();
  if (impl_->scheduler.joinable()) impl_->scheduler.join();
  if (impl_->retention.joinable()) impl_->retention.join();
  impl_->check_logs.Stop();
}

void Engine::Start(const config::Config* loaded) {
  std::scoped_lock lock(impl_->loop_mu);
  if (impl_->started) return;
  impl_->started = true;
  std::shared_ptr<const config::Config> cfg = config::GetConfig();
  if (!cfg && loaded != nullptr) cfg = std::make_shared<const config::Config>(*loaded);
  const config::MonitorConfig m =
      cfg ? cfg->Monitor.EffectiveDefaults() : config::MonitorConfig{}.EffectiveDefaults();
  impl_->retention = std::thread([this, days = m.LogRetentionDays] { impl_->retentionLoop(days); });
  impl_->scheduler =
      std::thread([this, tick = m.SchedulerTickSec] { impl_->schedulerLoop(tick); });
  if (m.WorkerEnabled) {
    platform::Logf("[worker] monitor worker started (tick=%ds, batch=%d, concurrent=%d)",
                   m.SchedulerTickSec, m.BatchSize, m.MaxConcurrentProbes);
  } else {
    platform::Logf("[worker] monitor worker 当前未启用（可在后台 /admin/settings/monitor 开启）");
  }
}

void Engine::runBatch() {
  std::shared_ptr<db::Database> db = db::GetDB();
  if (!db) return;
  std::shared_ptr<const config::Config> cfg = config::GetConfig();
  if (!cfg) return;
  const auto settings = std::make_shared<const config::MonitorConfig>(cfg->Monitor.EffectiveDefaults());
  if (!settings->WorkerEnabled) return;

  auto rows = monitor::ListDueMonitorRowsForProbeNode(*db, monitor::kLocalProbeNodeID,
                                                    impl_->clock->NowUnix(), settings->BatchSize);
  if (!rows) {
    platform::Logf("[worker] query: %v", rows.error());
    return;
  }
  notify::MergeNotifyChannelsIntoUserRows(db.get(), &*rows);
  if (rows->empty()) return;

  // Each running probe writes its state on a connection of its own; keeping that many idle
  // spares a new connection per check.
  if (auto pool = db->GetDB()) pool->KeepIdle(static_cast<int>(settings->MaxConcurrentProbes));
  auto shared_rows = std::make_shared<std::vector<db::RowMap>>(std::move(*rows));
  // Checks that end together share their state commits; a lone check commits at once.
  auto grouped = std::make_shared<db::GroupedUpdates>(db, kStateCommitLanes, kStateCommitGroup);
  auto slots = std::make_shared<BatchSlots>(settings->MaxConcurrentProbes);
  impl_->threads.EnsureThreads(static_cast<int>(settings->MaxConcurrentProbes));
  for (size_t i = 0; i < shared_rows->size(); ++i) {
    const int64_t id = detail::toInt64(detail::Field((*shared_rows)[i], "id"));
    if (!detail::tryAcquireProbe(id, monitor::kLocalProbeNodeID)) continue;
    slots->Take();
    impl_->threads.Submit([this, db, grouped, cfg, settings, shared_rows, i, id, slots] {
      try {
        impl_->probeOne(db, grouped.get(), (*shared_rows)[i], cfg.get(), *settings);
      } catch (const std::exception& e) {
        platform::Logf("[worker] probe %d: %s", id, e.what());
      } catch (...) {
        platform::Logf("[worker] probe %d: unknown exception", id);
      }
      detail::releaseProbe(id, monitor::kLocalProbeNodeID);
      slots->Give();
    });
  }
  // The tick ends only when its probes have, so batches never overlap, and with their
  // check logs written.
  slots->WaitAll();
  (void)impl_->check_logs.Flush();
}

int64_t Engine::retentionPass(int64_t* days) {
  if (std::shared_ptr<const config::Config> cfg = config::GetConfig()) {
    *days = cfg->Monitor.EffectiveDefaults().LogRetentionDays;
  }
  if (*days <= 0) *days = 30;
  std::shared_ptr<db::Database> db = db::GetDB();
  if (!db) return 0;
  const monitor::PartialCount r =
      monitor::PurgeCheckLogsBefore(*db, impl_->clock->NowUnix() - *days * 86400);
  if (r.ok() && r.count > 0) {
    platform::Logf("[worker] pruned %d check log records/tables", r.count);
  }
  return r.count;
}

void Engine::flushCheckLogs() { (void)impl_->check_logs.Flush(); }

namespace {
// The process's engine: made by the first Start and never destroyed, since its threads run
// until the process ends.
std::atomic<Engine*> g_engine{nullptr};
}  // namespace

void Start(const config::Config* loaded) {
  static Engine* engine = [] {
    auto* e = new Engine();
    g_engine.store(e);
    return e;
  }();
  engine->Start(loaded);
}

void FlushCheckLogs() {
  if (Engine* e = g_engine.load()) e->flushCheckLogs();
}

}  // namespace vorkel::engine
