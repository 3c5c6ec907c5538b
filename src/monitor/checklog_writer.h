// The batched check-log writer: checks queue their rows, and a thread of its own writes them
// in multi-row inserts at least every flush interval and at stop, so a crash loses at most
// the rows of the last interval while a check costs the database almost nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/database.h"
#include "monitor/checklog.h"
#include "platform/base/error.h"

namespace vorkel::monitor {

struct CheckLogWriterOptions {
  // The longest a queued row waits for its write. Default 500 ms.
  std::chrono::milliseconds flush_interval{500};
  // Most rows kept while writes fail; beyond it the oldest are dropped. Default 100,000.
  size_t max_pending = 100000;
};

// Thread-safe. A failed write keeps its unwritten rows for the next flush (within
// max_pending) and logs once, until a write succeeds again. The destructor stops it.
class CheckLogWriter {
 public:
  explicit CheckLogWriter(CheckLogWriterOptions options = {});
  ~CheckLogWriter();
  CheckLogWriter(const CheckLogWriter&) = delete;
  CheckLogWriter& operator=(const CheckLogWriter&) = delete;

  // Queues a row for `db`, which the writer keeps alive until the row is written or dropped.
  // After Stop the row is written at once.
  void Add(std::shared_ptr<db::Database> db, CheckLogRow row);

  // Writes every row queued so far; the first error, with the unwritten rows queued again.
  platform::Result<void> Flush();

  // Ends the thread after a last flush. Later calls do nothing.
  void Stop();

  size_t Pending() const;
  int64_t Dropped() const;  // rows dropped for the bound since the start

 private:
  struct Entry {
    std::shared_ptr<db::Database> db;
    CheckLogRow row;
  };

  void Loop();
  // REQUIRES: mu_ held. Drops the oldest rows beyond the bound.
  void TrimLocked();

  const CheckLogWriterOptions options_;  // Constant after construction.

  std::mutex flush_mu_;   // One flush at a time, so rows keep their order. Taken before mu_.
  bool failing_ = false;  // Guarded by flush_mu_: the last flush failed and was logged.
  int64_t dropped_at_failure_ = 0;  // Guarded by flush_mu_.

  // Guards the members below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> pending_;  // oldest first
  int64_t dropped_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;

  std::thread thread_;
};

}  // namespace vorkel::monitor
