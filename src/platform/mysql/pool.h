// A pool of MySQL connections over MariaDB Connector/C.
//
// Statements with arguments run as server-side prepared statements, prepared once per
// connection and kept by their SQL text (at most 64 per connection, the least recently used
// go first; they are closed with their connection); statements without arguments run as
// plain text. Result
// columns come back as these kinds, in either protocol unless noted:
//   NULL                                           null
//   TINYINT SMALLINT MEDIUMINT INT YEAR, BIGINT    int64 (unsigned below BIGINT too)
//   BIGINT UNSIGNED                                uint64 without arguments; with arguments
//                                                  int64, or its decimal text above INT64_MAX
//   FLOAT / DOUBLE                                 float32 / float64
//   DATE DATETIME TIMESTAMP                        DateTime (local wall clock)
//   binary strings (BINARY, VARBINARY, BLOB, BIT)  bytes
//   everything else (CHAR, TEXT, DECIMAL, TIME...) text
//
// Every connection is TCP to host:port with a 5 s connect time-out, read and write time-outs
// (io_timeout), LOCAL INFILE off, one statement per call, and the configured character set
// and collation.
//
// Limits: at most `max_open` connections exist (callers wait up to `acquire_timeout` for
// one to come free, then fail with "mysql: timed out waiting for a free connection"); at most
// `max_idle` wait idle, and the most recently returned one is handed out first; a
// connection older than `max_lifetime`, or idle longer than `max_idle_time`, is closed.
//
// Thread-safe: any thread may use a Pool at any time. Conn and Tx belong to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/mysql/value.h"

namespace vorkel::platform::mysql {

struct Options {
  std::string host;  // TCP host name or address.
  std::string port;  // Decimal port number as text.
  std::string user;
  std::string password;
  std::string database;   // Schema selected on connect; "" selects none.
  std::string charset;    // Connection character set; must match ^[A-Za-z0-9_]+$.
  std::string collation;  // Connection collation; must match ^[A-Za-z0-9_]+$.
  int max_open = 0;       // Most connections at once; 0 or less: no limit.
  int max_idle = 2;       // Most idle connections kept; 0 or less keeps none.
  std::chrono::milliseconds max_lifetime{0};   // 0: connections live on.
  std::chrono::milliseconds max_idle_time{0};  // 0: idle connections stay.
  std::chrono::milliseconds connect_timeout{5000};
  // Longest wait for the server to take or answer one network read or write (whole seconds;
  // 0 or less: 30 s). A statement on a server that stops answering fails after it.
  std::chrono::milliseconds io_timeout{30'000};
  // Longest wait for a free connection when max_open are in use; 0 or less: 30 s.
  std::chrono::milliseconds acquire_timeout{30'000};
};

// Counters for tests and diagnostics.
struct PoolStats {
  int max_open = 0;  // the effective limits
  int max_idle = 0;
  int open = 0;  // connections that exist (idle + in use + being made)
  int idle = 0;
  int64_t wait_count = 0;        // acquisitions that had to wait
  int64_t closed_lifetime = 0;   // closed for reaching max_lifetime
  int64_t closed_idle_time = 0;  // closed for reaching max_idle_time
  int64_t closed_max_idle = 0;   // closed on return because max_idle were idle
};

namespace detail {
struct Connection;
}

class Pool;

// One pooled connection pinned to its holder, for work that needs session state (SET
// statements, a sequence that must share one connection). When the holder lets go, the
// connection is closed, not returned, so its session state reaches nobody else.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  [[nodiscard]] Result<ResultSet> Query(std::string_view statement, const Args& args = {});
  [[nodiscard]] Result<ExecResult> Exec(std::string_view statement, const Args& args = {});

 private:
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Connection> c, bool discard);
  void Release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<detail::Connection> c_;
  bool discard_ = true;  // close on release instead of returning to the pool
};

// A transaction on one connection. Destroying an unfinished Tx rolls it back.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  [[nodiscard]] Result<ResultSet> Query(std::string_view statement, const Args& args = {});
  [[nodiscard]] Result<ExecResult> Exec(std::string_view statement, const Args& args = {});
  // Both end the transaction and give the connection back, also when they fail.
  [[nodiscard]] Result<void> Commit();
  [[nodiscard]] Result<void> Rollback();

 private:
  friend class Pool;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  [[nodiscard]] Result<void> End(std::string_view statement);

  Conn conn_;
  bool done_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the options and makes a pool; connects nothing. Fails with
  //   "mysql: invalid charset %q" / "mysql: invalid collation %q"
  // for a character set or collation that is not a plain identifier.
  static Result<std::shared_ptr<Pool>> Open(Options options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection (making one when needed) and checks that the server answers.
  [[nodiscard]] Result<void> Ping();
  // Runs a statement and reads its whole result; a statement without one gives no columns.
  [[nodiscard]] Result<ResultSet> Query(std::string_view statement, const Args& args = {});
  // Runs a statement that returns no rows (a result set, if any, is read and dropped).
  [[nodiscard]] Result<ExecResult> Exec(std::string_view statement, const Args& args = {});
  // A connection of its own for the caller (see Conn).
  [[nodiscard]] Result<Conn> Pin();
  // Starts a transaction ("START TRANSACTION") on a connection of its own.
  [[nodiscard]] Result<Tx> Begin();

  // Closes idle connections and refuses new work ("mysql: pool is closed"); connections in
  // use are closed when they come back. Waiting callers are woken and fail.
  [[nodiscard]] Result<void> Close();

  PoolStats Stats() const;

  // Raises the idle limit to at least `n` (capped by max_open; it never falls), so a caller
  // running `n` statements at once finds its connections kept instead of made anew.
  void KeepIdle(int n);

 private:
  friend class Conn;
  explicit Pool(Options options);

  Result<std::unique_ptr<detail::Connection>> Acquire();
  void Release(std::unique_ptr<detail::Connection> c, bool discard);
  void CleanerLoop();
  // REQUIRES: mu_ held. Moves idle connections past their limits into `out`.
  void CollectExpiredLocked(std::chrono::steady_clock::time_point now,
                            std::vector<std::unique_ptr<detail::Connection>>* out);
  // REQUIRES: mu_ held. The soonest moment an idle connection expires, or max().
  std::chrono::steady_clock::time_point NextExpiryLocked() const;
  // When the idle connection `c` expires, or max().
  std::chrono::steady_clock::time_point ExpiryOf(const detail::Connection& c) const;

  const Options options_;  // Constant after construction.

  // Guards the members below.
  mutable std::mutex mu_;
  std::condition_variable free_cv_;     // a connection came back or a slot opened
  std::condition_variable cleaner_cv_;  // the idle set changed or the pool closed
  std::vector<std::unique_ptr<detail::Connection>> idle_;  // most recently returned last
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
  PoolStats counters_;
  // When the cleaner means to wake next (max() while it waits for the idle set to change),
  // so a returned connection wakes it only when it expires sooner than that.
  std::chrono::steady_clock::time_point cleaner_wake_ =
      std::chrono::steady_clock::time_point::max();

  std::thread cleaner_;  // runs only when a lifetime or idle time is set
};

// Implementation details follow.

namespace detail {
// True when `s` is a non-empty run of ASCII letters, digits and underscores.
bool IsPlainIdentifier(std::string_view s);
}  // namespace detail

}  // namespace vorkel::platform::mysql
