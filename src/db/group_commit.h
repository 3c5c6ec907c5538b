// Group commit for the engine's state updates: concurrent callers' UPDATE statements share
// transactions, so the server makes one durable commit for many checks instead of one each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace vorkel::db {

// A Database whose UpdatePrepared joins a group: up to `lanes` callers at a time each run a
// group of waiting updates (at most `max_group`) in one transaction and commit it; the others
// wait for their own result. Nothing waits for a timer: a group holds what arrived while
// earlier groups ran, so one caller alone runs at once. Every other operation goes straight to
// the wrapped database. When a statement of a group fails, or its commit does, the group is
// rolled back and each statement runs again on its own, so every caller gets its own
// statement's result; a statement given here must therefore be safe to run twice (absolute
// SET values). Thread-safe.
class GroupedUpdates : public Database {
 public:
  GroupedUpdates(std::shared_ptr<Database> db, int lanes, size_t max_group);

  platform::Result<void> Close() override { return db_->Close(); }
  platform::Result<int64_t> DeletePrepared(std::string_view statement,
                                           const Args& args = {}) override {
    return db_->DeletePrepared(statement, args);
  }
  platform::Result<std::vector<RowMap>> GetAllPrepared(std::string_view statement,
                                                       const Args& args = {}) override {
    return db_->GetAllPrepared(statement, args);
  }
  std::shared_ptr<platform::mysql::Pool> GetDB() override { return db_->GetDB(); }
  platform::Result<Value> GetOnePrepared(std::string_view statement,
                                         const Args& args = {}) override {
    return db_->GetOnePrepared(statement, args);
  }
  platform::Result<std::optional<RowMap>> GetRowPrepared(std::string_view statement,
                                                         const Args& args = {}) override {
    return db_->GetRowPrepared(statement, args);
  }
  platform::Result<int64_t> InsertPrepared(std::string_view statement,
                                           const Args& args = {}) override {
    return db_->InsertPrepared(statement, args);
  }
  platform::Result<int64_t> UpdatePrepared(std::string_view statement,
                                           const Args& args = {}) override;

  // Transactions committed so far (a group run alone after a failure counts none).
  int64_t GroupsCommitted() const;

 private:
  struct Entry {
    std::string_view statement;
    const Args* args = nullptr;
    platform::Result<int64_t> result = int64_t{0};
    bool done = false;
    bool leading = false;  // its caller is running a group (its own entry may wait on)
    // Wakes this caller alone: its result is in, or a lane is free for it to lead.
    std::condition_variable cv;
  };

  void RunGroup(const std::vector<Entry*>& group);
  // REQUIRES: mu_ held. Wakes the oldest waiting caller when a lane is free for it.
  void WakeNextLeaderLocked();

  const std::shared_ptr<Database> db_;
  const int lanes_;
  const size_t max_group_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<Entry*> waiting_;
  int running_ = 0;
  int64_t committed_ = 0;
};

}  // namespace vorkel::db
