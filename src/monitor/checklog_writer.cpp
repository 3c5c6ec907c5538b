/*
 * Batches check-log rows. Add queues a row with its database under mu_, a thread started in the
 * constructor calls Flush every flush interval, and Stop wakes that thread, joins it and flushes
 * once more. Flush takes the whole queue and writes it per database with InsertCheckLogRows. Rows
 * that were not written go back to the front of the queue, where TrimLocked caps its size by
 * dropping the oldest. The lock order is flush_mu_ before mu_, and mu_ is never held across a
 * database call.
 */
#include "monitor/checklog_writer.h"

#include <optional>
#include <utility>

#include "platform/base/log.h"

namespace vorkel::monitor {

CheckLogWriter::CheckLogWriter(CheckLogWriterOptions options) : options_(options) {
  // The thread starts in the constructor body, after every member is initialised, so the options
  // and state it reads are already set.
  thread_ = std::thread([this] { Loop(); });
}

CheckLogWriter::~CheckLogWriter() { Stop(); }

void CheckLogWriter::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The predicate returns at once if a stop was signalled before the wait, instead of sleeping a
    // full interval. Otherwise the wait ends on timeout and a flush follows.
    cv_.wait_for(lock, options_.flush_interval, [this] { return stopping_; });
    if (stopping_) break;
    // mu_ is released before Flush, which takes flush_mu_ and then mu_. Holding mu_ here would
    // break that order and deadlock on the non-recursive mutex.
    lock.unlock();
    try {
      (void)Flush();  // a failure is logged inside and tried again next time
    } catch (...) {
      // The rows stay queued; the next period tries again.
    }
    lock.lock();
  }
}

void CheckLogWriter::Stop() {
  {
    std::scoped_lock lock(mu_);
    // A second Stop, such as the destructor's after an explicit call, returns here without joining
    // again.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  // The final flush runs after the join, so it takes every row queued before stopping_ was set and
  // does not compete with a periodic flush.
  if (thread_.joinable()) thread_.join();
  (void)Flush();
}

void CheckLogWriter::Add(std::shared_ptr<db::Database> db, CheckLogRow row) {
  if (db == nullptr) return;
  {
    std::scoped_lock lock(mu_);
    // Once stopping_ is set no later flush will come, so the row skips the queue and is written at
    // once below, with its result ignored.
    if (!stopping_) {
      pending_.push_back(Entry{std::move(db), std::move(row)});
      TrimLocked();
      return;
    }
  }
  // Nobody flushes after a stop; a late check is written on its own.
  (void)InsertCheckLogRows(*db, {row});
}

void CheckLogWriter::TrimLocked() {
  if (pending_.size() <= options_.max_pending) return;
  const size_t excess = pending_.size() - options_.max_pending;
  // Erasing from the front drops the oldest rows. For example, with max_pending 3 and 5 rows
  // queued, 2 rows are dropped and dropped_ grows by 2.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
  dropped_ += static_cast<int64_t>(excess);
}

platform::Result<void> CheckLogWriter::Flush() {
  // Serialising flushes keeps a second Flush from writing rows queued later before the older rows
  // that this one requeues.
  std::scoped_lock flush_lock(flush_mu_);
  std::vector<Entry> batch;
  {
    std::scoped_lock lock(mu_);
    // Swapping empties the queue, so Add can go on queueing while the batch is written without
    // mu_.
    batch.swap(pending_);
  }
  if (batch.empty()) return platform::Ok();

  std::vector<Entry> unwritten;
  std::optional<platform::Error> first_error;
  std::vector<bool> done(batch.size(), false);
  // One run of inserts per database, in the order the rows came.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (done[i]) continue;
    db::Database* target = batch[i].db.get();
    std::vector<size_t> picked;
    std::vector<CheckLogRow> rows;
    // Rows for the same database are gathered from i onward in arrival order, so each database
    // keeps its own order even when databases are interleaved.
    for (size_t k = i; k < batch.size(); ++k) {
      if (done[k] || batch[k].db.get() != target) continue;
      done[k] = true;
      picked.push_back(k);
      rows.push_back(std::move(batch[k].row));
    }
    const PartialCount r = InsertCheckLogRows(*target, rows);
    if (r.ok()) continue;
    if (!first_error) first_error = r.error;
    // The first r.count rows are already committed, so only rows from that index on are requeued.
    // For example, 5 rows with a count of 3 requeue rows 3 and 4.
    for (size_t k = static_cast<size_t>(r.count); k < rows.size(); ++k) {
      unwritten.push_back(Entry{batch[picked[k]].db, std::move(rows[k])});
    }
  }

  int64_t dropped = 0;
  size_t kept = 0;
  if (!unwritten.empty()) {
    std::scoped_lock lock(mu_);
    // The older rows go back in front of those queued meanwhile.
    unwritten.insert(unwritten.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
    pending_ = std::move(unwritten);
    // The requeued rows sit in front, so they are the first that trimming drops.
    TrimLocked();
    kept = pending_.size();
  }
  {
    std::scoped_lock lock(mu_);
    dropped = dropped_;
  }
  if (first_error) {
    // Only the first failure in a run logs. Later failures return the error without logging until
    // a flush succeeds.
    if (!failing_) {
      failing_ = true;
      dropped_at_failure_ = dropped;
      platform::Logf(
          "[worker] check log write failed, %d rows kept for the next try (at most "
          "%d): %v",
          kept, options_.max_pending, *first_error);
    }
    return *first_error;
  }
  if (failing_) {
    failing_ = false;
    // The drop count is reported as the growth since the failure began. For example, 10 at the
    // failure and 25 now logs 15.
    if (dropped > dropped_at_failure_) {
      platform::Logf("[worker] check log writes resumed; %d rows were dropped meanwhile",
                     dropped - dropped_at_failure_);
    }
  }
  return platform::Ok();
}

size_t CheckLogWriter::Pending() const {
  std::scoped_lock lock(mu_);
  return pending_.size();
}

int64_t CheckLogWriter::Dropped() const {
  std::scoped_lock lock(mu_);
  return dropped_;
}

}  // namespace vorkel::monitor
