// Grouped state updates on the test MariaDB: every caller gets its own statement's result,
// callers that queue up share a commit, and a failing statement spoils nobody else's.
#include "db/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_db.h"

namespace vorkel::db {
namespace {

using testing::TestDB;

class GroupedUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TestDB::Create();
    ASSERT_TRUE(t.ok()) << t.error().message();
    tdb_ = std::move(t).value();
    ASSERT_TRUE(tdb_->Exec("CREATE TABLE g (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB").ok());
    ASSERT_TRUE(tdb_->Exec("INSERT INTO g (id, v) SELECT seq, 0 FROM seq_1_to_40").ok());
  }

  int64_t V(int id) {
    auto v = tdb_->db()->GetOnePrepared("SELECT v FROM g WHERE id=?", {id});
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->int64() : -1;
  }

  // Holds the only lane for about `seconds` with an update of row 40, so the callers
  // started meanwhile queue up behind it.
  std::thread HoldLane(GroupedUpdates& g, double seconds) {
    std::thread t([&g, seconds] {
      auto r = g.UpdatePrepared("UPDATE g SET v=SLEEP(?) + 1 WHERE id=40", {seconds});
      EXPECT_TRUE(r.ok()) << r.error().message();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return t;
  }

  std::unique_ptr<TestDB> tdb_;
};

TEST_F(GroupedUpdatesTest, QueuedCallersShareOneCommitAndGetTheirOwnResults) {
  GroupedUpdates g(tdb_->db(), 1, 64);
  std::thread hold = HoldLane(g, 1.0);
  std::vector<std::thread> callers;
  std::vector<int64_t> affected(20, -1);
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&, i] {
      // Rows 1..19 exist; "row" 99 does not, and must report 0 affected rows.
      const int id = i < 19 ? i + 1 : 99;
      auto r = g.UpdatePrepared("UPDATE g SET v=? WHERE id=?", {id * 10, id});
      ASSERT_TRUE(r.ok()) << r.error().message();
      affected[i] = *r;
    });
  }
  for (auto& t : callers) t.join();
  hold.join();
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(affected[i], 1) << i;
    EXPECT_EQ(V(i + 1), (i + 1) * 10);
  }
  EXPECT_EQ(affected[19], 0);
  EXPECT_EQ(V(40), 1);
  // The twenty queued behind the held lane went in one transaction (the holder ran alone).
  EXPECT_EQ(g.GroupsCommitted(), 1);
}

TEST_F(GroupedUpdatesTest, AFailingStatementFailsAloneAndTheOthersAreWritten) {
  GroupedUpdates g(tdb_->db(), 1, 64);
  std::thread hold = HoldLane(g, 1.0);
  std::atomic<int> ok{0};
  std::string bad_error;
  std::vector<std::thread> callers;
  for (int i = 1; i <= 6; ++i) {
    callers.emplace_back([&, i] {
      auto r = g.UpdatePrepared("UPDATE g SET v=? WHERE id=?", {7, i});
      if (r.ok() && *r == 1) ++ok;
    });
  }
  callers.emplace_back([&] {
    auto r = g.UpdatePrepared("UPDATE g SET no_such_column=1 WHERE id=?", {8});
    ASSERT_FALSE(r.ok());
    bad_error = r.error().message();
  });
  for (auto& t : callers) t.join();
  hold.join();
  EXPECT_EQ(ok.load(), 6);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(V(i), 7) << i;
  EXPECT_NE(bad_error.find("no_such_column"), std::string::npos) << bad_error;
  EXPECT_EQ(g.GroupsCommitted(), 0);  // the group was rolled back and run statement by statement
}

TEST_F(GroupedUpdatesTest, ManyCallersOnSeveralLanesAllLand) {
  GroupedUpdates g(tdb_->db(), 4, 8);
  std::vector<std::thread> callers;
  for (int round = 0; round < 5; ++round) {
    for (int id = 1; id <= 39; ++id) {
      callers.emplace_back([&g, id, round] {
        auto r = g.UpdatePrepared("UPDATE g SET v=? WHERE id=?", {round * 100 + id, id});
        EXPECT_TRUE(r.ok()) << r.error().message();
      });
    }
    for (auto& t : callers) t.join();
    callers.clear();
  }
  for (int id = 1; id <= 39; ++id) EXPECT_EQ(V(id), 400 + id);
}

}  // namespace
}  // namespace vorkel::db
