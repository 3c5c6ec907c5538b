/*
 * Hands out Connector/C connections under one mutex. Acquire reuses the most recently returned
 * idle connection that still looks alive, else opens a new one within max_open, else waits until a
 * release frees one or the deadline passes. Conn and Tx own an acquired connection and hand it
 * back through Pool::Release, which keeps it idle or closes it according to discard, bad, lifetime
 * and room. An optional cleaner thread sleeps until the next idle expiry and closes what has
 * expired. Connections are collected into local holders while locked and closed by those holders
 * after unlocking.
 */
#include "platform/mysql/pool.h"

#include <algorithm>

#include "platform/mysql/connection_internal.h"

namespace vorkel::platform::mysql {

namespace {
using Clock = std::chrono::steady_clock;
using ConnPtr = std::unique_ptr<detail::Connection>;

Error PoolClosed() { return Errorf("mysql: pool is closed"); }
}  // namespace

namespace detail {
// Only ASCII letters, digits and '_' pass, and empty fails; Connect splices these names unquoted
// into SET NAMES.
bool IsPlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace detail

// ---- Conn ----

Conn::Conn(std::shared_ptr<Pool> pool, ConnPtr c, bool discard)
    : pool_(std::move(pool)), c_(std::move(c)), discard_(discard) {}

// Moving leaves other's pointers null, so its destructor returns nothing.
Conn::Conn(Conn&& other) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // This Conn's own connection goes back before other's is taken over.
    Release();
    pool_ = std::move(other.pool_);
    c_ = std::move(other.c_);
    discard_ = other.discard_;
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  // Clearing both pointers makes a second Release, and the destructor after an explicit one, do
  // nothing.
  if (c_ != nullptr && pool_ != nullptr) pool_->Release(std::move(c_), discard_);
  c_.reset();
  pool_.reset();
}

Result<ResultSet> Conn::Query(std::string_view statement, const Args& args) {
  // After release the pointer is null, so the call fails instead of reaching the connection.
  if (c_ == nullptr) return Errorf("mysql: connection already released");
  return detail::RunQuery(*c_, statement, args);
}

Result<ExecResult> Conn::Exec(std::string_view statement, const Args& args) {
  if (c_ == nullptr) return Errorf("mysql: connection already released");
  return detail::RunExec(*c_, statement, args);
}

// ---- Tx ----

Tx::~Tx() {
  // Rolls back only a transaction that neither Commit nor Rollback ended.
  if (!done_ && conn_.c_ != nullptr) {
    // The error has nowhere to go; a connection that fails here is marked bad and closed.
    (void)End("ROLLBACK");
  }
}

Result<ResultSet> Tx::Query(std::string_view statement, const Args& args) {
  if (done_) return Errorf("mysql: transaction has already been committed or rolled back");
  return conn_.Query(statement, args);
}

Result<ExecResult> Tx::Exec(std::string_view statement, const Args& args) {
  if (done_) return Errorf("mysql: transaction has already been committed or rolled back");
  return conn_.Exec(statement, args);
}

Result<void> Tx::Commit() { return End("COMMIT"); }
Result<void> Tx::Rollback() { return End("ROLLBACK"); }

Result<void> Tx::End(std::string_view statement) {
  if (done_) return Errorf("mysql: transaction has already been committed or rolled back");
  // done_ is set before running the statement, so a second Commit or Rollback fails even when this
  // one failed. The connection goes back to the pool in every case.
  done_ = true;
  auto r = conn_.Exec(statement);
  // A connection whose COMMIT or ROLLBACK failed may still hold the transaction open.
  if (!r && conn_.c_ != nullptr) conn_.c_->bad = true;
  conn_.Release();
  if (!r) return r.error();
  return Ok();
}

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::Open(Options options) {
  if (!detail::IsPlainIdentifier(options.charset)) {
    return Errorf("mysql: invalid charset %q", options.charset);
  }
  if (!detail::IsPlainIdentifier(options.collation)) {
    return Errorf("mysql: invalid collation %q", options.collation);
  }
  // A failed check returns before any pool or thread exists.
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  // The cleaner runs only when a time limit is set; ~Pool joins it before the Pool goes away.
  if (pool->options_.max_lifetime.count() > 0 || pool->options_.max_idle_time.count() > 0) {
    pool->cleaner_ = std::thread([p = pool.get()] { p->CleanerLoop(); });
  }
  return pool;
}

Pool::Pool(Options options) : options_(std::move(options)) {
  // Non-positive limits become 0, and max_open 0 means no limit. e.g. max_open 4 with max_idle 10
  // keeps at most 4 idle.
  counters_.max_open = options_.max_open > 0 ? options_.max_open : 0;
  int idle = options_.max_idle > 0 ? options_.max_idle : 0;
  // Idle connections beyond the open limit could never be used.
  if (counters_.max_open > 0) idle = std::min(idle, counters_.max_open);
  counters_.max_idle = idle;
}

Pool::~Pool() {
  (void)Close();
  if (cleaner_.joinable()) cleaner_.join();
}

Result<void> Pool::Close() {
  // Only idle connections are closed here. Those in use stay counted in open_ until Release sees
  // closed_ and closes them, and waiters woken here fail with PoolClosed.
  std::vector<ConnPtr> doomed;
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    for (auto& c : idle_) doomed.push_back(std::move(c));
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
  }
  free_cv_.notify_all();
  cleaner_cv_.notify_all();
  doomed.clear();  // closes them, outside the lock
  return Ok();
}

PoolStats Pool::Stats() const {
  // A consistent snapshot: the counters, open_ and the idle count are read under one lock.
  std::scoped_lock lock(mu_);
  PoolStats s = counters_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

void Pool::KeepIdle(int n) {
  std::scoped_lock lock(mu_);
  if (counters_.max_open > 0) n = std::min(n, counters_.max_open);
  // Only raises max_idle, never lowers it, and caps the requested count at max_open.
  counters_.max_idle = std::max(counters_.max_idle, n);
}

Result<ConnPtr> Pool::Acquire() {
  std::vector<ConnPtr> doomed;
  std::unique_lock lock(mu_);
  bool counted_wait = false;
  // The deadline is fixed once, so wake-ups never extend it; without a timeout it is 30 s.
  const auto wait = options_.acquire_timeout.count() > 0 ? options_.acquire_timeout
                                                         : std::chrono::milliseconds(30'000);
  const auto deadline = Clock::now() + wait;
  while (true) {
    if (closed_) return PoolClosed();
    CollectExpiredLocked(Clock::now(), &doomed);
    while (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());  // the most recently returned one
      idle_.pop_back();
      // The liveness check and the closing of expired connections happen without the lock. A dead
      // connection gives back its open slot and wakes one waiter.
      lock.unlock();
      doomed.clear();
      if (detail::LooksAlive(*c)) return c;
      c.reset();
      lock.lock();
      --open_;
      free_cv_.notify_one();
    }
    if (counters_.max_open == 0 || open_ < counters_.max_open) {
      // The slot is reserved before unlocking, so concurrent callers cannot open past max_open. A
      // failed Connect returns its slot and the error without retrying.
      ++open_;
      lock.unlock();
      doomed.clear();
      auto made = detail::Connect(options_);
      if (made) return std::move(made).value();
      lock.lock();
      --open_;
      free_cv_.notify_one();
      return made.error();
    }
    // Counts each Acquire once in wait_count, however many times it waits.
    if (!counted_wait) {
      ++counters_.wait_count;
      counted_wait = true;
    }
    // waiting_ is raised before unlocking, so a Release in between keeps its connection idle for
    // this caller.
    ++waiting_;
    lock.unlock();
    doomed.clear();
    lock.lock();
    bool free = free_cv_.wait_until(
        lock, deadline, [&] { return closed_ || !idle_.empty() || open_ < counters_.max_open; });
    --waiting_;
    if (!free) return Errorf("mysql: timed out waiting for a free connection");
  }
}

void Pool::Release(ConnPtr c, bool discard) {
  ConnPtr doomed;
  {
    std::scoped_lock lock(mu_);
    auto now = Clock::now();
    bool too_old = options_.max_lifetime.count() > 0 && now - c->created >= options_.max_lifetime;
    // Keep it for a waiting caller even when the idle set is full.
    bool room = static_cast<int>(idle_.size()) < counters_.max_idle || waiting_ > 0;
    // With max_idle 2, two idle and no one waiting, a third healthy connection is closed and
    // counted in closed_max_idle, which counts only when lack of room was the sole reason.
    if (closed_ || discard || c->bad || too_old || !room) {
      if (too_old) ++counters_.closed_lifetime;
      if (!closed_ && !discard && !c->bad && !too_old) ++counters_.closed_max_idle;
      --open_;
      doomed = std::move(c);
    } else {
      c->returned = now;
      // Wakes the cleaner when this connection expires before the cleaner's planned wake-up.
      if (cleaner_.joinable() && ExpiryOf(*c) < cleaner_wake_) cleaner_cv_.notify_one();
      idle_.push_back(std::move(c));
    }
  }
  free_cv_.notify_one();
  // `doomed` closes after the lock is released.
}

// The caller must hold mu_ and close the collected connections after unlocking. Survivors are
// compacted in place in their order, and a connection that is both old and stale counts toward
// lifetime.
void Pool::CollectExpiredLocked(Clock::time_point now, std::vector<ConnPtr>* out) {
  auto lifetime = options_.max_lifetime;
  auto idle_time = options_.max_idle_time;
  if (lifetime.count() <= 0 && idle_time.count() <= 0) return;
  auto keep = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    bool old = lifetime.count() > 0 && now - (*it)->created >= lifetime;
    bool stale = idle_time.count() > 0 && now - (*it)->returned >= idle_time;
    if (old || stale) {
      if (old) {
        ++counters_.closed_lifetime;
      } else {
        ++counters_.closed_idle_time;
      }
      out->push_back(std::move(*it));
      --open_;
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  idle_.erase(keep, idle_.end());
}

Clock::time_point Pool::ExpiryOf(const detail::Connection& c) const {
  // The earlier of the two limits; max() when neither is set, meaning it never expires.
  auto at = Clock::time_point::max();
  if (options_.max_lifetime.count() > 0) at = std::min(at, c.created + options_.max_lifetime);
  if (options_.max_idle_time.count() > 0) at = std::min(at, c.returned + options_.max_idle_time);
  return at;
}

Clock::time_point Pool::NextExpiryLocked() const {
  auto next = Clock::time_point::max();
  for (const auto& c : idle_) next = std::min(next, ExpiryOf(*c));
  return next;
}

void Pool::CleanerLoop() {
  std::unique_lock lock(mu_);
  // The lock is held except while waiting and while closing. After closing any connection the loop
  // rechecks at once, and notify_all lets waiters use the freed open slots.
  while (!closed_) {
    std::vector<ConnPtr> doomed;
    CollectExpiredLocked(Clock::now(), &doomed);
    if (!doomed.empty()) {
      free_cv_.notify_all();
      lock.unlock();
      doomed.clear();
      lock.lock();
      continue;
    }
    // Publishing the planned wake-up lets Release decide whether a newly idle connection needs an
    // earlier one.
    cleaner_wake_ = NextExpiryLocked();
    if (cleaner_wake_ == Clock::time_point::max()) {
      cleaner_cv_.wait(lock);
    } else {
      cleaner_cv_.wait_until(lock, cleaner_wake_);
    }
    cleaner_wake_ = Clock::time_point::max();
  }
}

Result<void> Pool::Ping() {
  auto c = Acquire();
  if (!c) return c.error();
  // The Conn guard returns the connection when it goes out of scope, error or not; the same holds
  // in Query and Exec.
  Conn conn(shared_from_this(), std::move(c).value(), false);
  return detail::PingConnection(*conn.c_);
}

Result<ResultSet> Pool::Query(std::string_view statement, const Args& args) {
  auto c = Acquire();
  if (!c) return c.error();
  Conn conn(shared_from_this(), std::move(c).value(), false);
  return conn.Query(statement, args);
}

Result<ExecResult> Pool::Exec(std::string_view statement, const Args& args) {
  auto c = Acquire();
  if (!c) return c.error();
  Conn conn(shared_from_this(), std::move(c).value(), false);
  return conn.Exec(statement, args);
}

Result<Conn> Pool::Pin() {
  auto c = Acquire();
  if (!c) return c.error();
  // discard is true, so on release the connection is closed instead of reused, and nothing the
  // caller changed on its session reaches a later caller.
  return Conn(shared_from_this(), std::move(c).value(), true);
}

Result<Tx> Pool::Begin() {
  auto c = Acquire();
  if (!c) return c.error();
  Conn conn(shared_from_this(), std::move(c).value(), false);
  auto r = conn.Exec("START TRANSACTION");
  // If START TRANSACTION fails, conn returns the connection to the pool as it goes out of scope.
  if (!r) return r.error();
  return Tx(std::move(conn));
}

}  // namespace vorkel::platform::mysql
