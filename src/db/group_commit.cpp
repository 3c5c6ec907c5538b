/*
 * Implements group commit. Each UpdatePrepared caller queues an entry on its own stack frame and
 * sleeps on that entry's condition variable until its result is in or a lane is free for it to
 * lead. A leader takes the oldest queued entries, runs them outside the lock, then marks them
 * done, wakes their callers and wakes the next leader. The entries point into the waiting callers'
 * frames, which stay valid because every caller blocks until its entry is done.
 */
#include "db/group_commit.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/mysql/pool.h"

namespace vorkel::db {

GroupedUpdates::GroupedUpdates(std::shared_ptr<Database> db, int lanes, size_t max_group)
    : db_(std::move(db)), lanes_(std::max(1, lanes)), max_group_(std::max<size_t>(1, max_group)) {}

int64_t GroupedUpdates::GroupsCommitted() const {
  std::scoped_lock lock(mu_);
  return committed_;
}

platform::Result<int64_t> GroupedUpdates::UpdatePrepared(std::string_view statement,
                                                         const Args& args) {
  Entry mine;
  mine.statement = statement;
  mine.args = &args;
  std::unique_lock lock(mu_);
  waiting_.push_back(&mine);
  for (;;) {
    mine.cv.wait(lock, [&] { return mine.done || (running_ < lanes_ && !waiting_.empty()); });
    if (mine.done) break;
    // A free lane: this caller runs the oldest waiting updates, its own among them or not.
    std::vector<Entry*> group;
    while (!waiting_.empty() && group.size() < max_group_) {
      group.push_back(waiting_.front());
      waiting_.pop_front();
    }
    ++running_;
    mine.leading = true;
    WakeNextLeaderLocked();
    lock.unlock();
    try {
      RunGroup(group);
    } catch (const std::exception& e) {
      // The lane and the waiting callers must be freed whatever happened.
      for (Entry* x : group) x->result = platform::Errorf("grouped update: %s", e.what());
    } catch (...) {
      for (Entry* x : group) x->result = platform::Errorf("grouped update: unknown exception");
    }
    lock.lock();
    mine.leading = false;
    --running_;
    for (Entry* e : group) {
      e->done = true;
      if (e != &mine) e->cv.notify_one();
    }
    WakeNextLeaderLocked();
  }
  return std::move(mine.result);
}

void GroupedUpdates::WakeNextLeaderLocked() {
  if (running_ >= lanes_) return;
  // The oldest caller free to lead; one already leading would miss the wake-up.
  for (Entry* e : waiting_) {
    if (!e->leading) {
      e->cv.notify_one();
      return;
    }
  }
}

void GroupedUpdates::RunGroup(const std::vector<Entry*>& group) {
  auto runAlone = [&] {
    for (Entry* e : group) e->result = db_->UpdatePrepared(e->statement, *e->args);
  };
  // A one-entry group, or a wrapped database without a pool, runs as a plain update with no
  // transaction.
  std::shared_ptr<platform::mysql::Pool> pool = group.size() > 1 ? db_->GetDB() : nullptr;
  if (pool == nullptr) {
    runAlone();
    return;
  }
  auto tx = pool->Begin();
  if (!tx) {
    runAlone();
    return;
  }
  for (Entry* e : group) {
    auto r = tx->Exec(e->statement, *e->args);
    if (!r) {
      (void)tx->Rollback();
      runAlone();
      return;
    }
    e->result = r->affected_rows;
  }
  if (!tx->Commit()) {
    runAlone();
    return;
  }
  std::scoped_lock lock(mu_);
  ++committed_;
}

}  // namespace vorkel::db
