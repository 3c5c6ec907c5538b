// Database tests: a fresh MySQL database per test on the server that scripts/test.sh starts.
//
// The server comes from VORKEL_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD. Without them a
// database test FAILS (it never skips), naming the missing variables.
//
// Usual use, the whole schema of install/database.sql in a database of its own:
//
//   class MonitorStoreTest : public vorkel::testing::DatabaseTest {};
//   TEST_F(MonitorStoreTest, Inserts) {
//     auto id = db().InsertPrepared("INSERT INTO vk_monitors (user_id, url) VALUES (?, ?)",
//                                   {7, "https://example.test/"});
//     ASSERT_TRUE(id.ok()) << id.error().message();
//   }
//
// Only some tables: override SchemaTables() to return their names ({} loads nothing).
// During each test the database is also the process-wide one (db::GetDB()).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/database.h"
#include "platform/base/error.h"

namespace vorkel::platform::mysql {
class Pool;
}

namespace vorkel::testing {

// The test server's settings (Database left empty); fails naming the missing variables.
platform::Result<config::DatabaseConfig> TestServerConfig();

// Path of install/database.sql in the source tree.
std::string SchemaScriptPath();

// Splits a schema script the way the installer does: at ";" outside quotes, without "--"
// and "/* */" comments, line breaks turned into blanks and runs of blanks squeezed (inside
// string literals too). Empty statements are dropped.
std::vector<std::string> SplitSQLScript(std::string_view script);

// A log line as a sink set by SetLogSinkForTest receives it, without its time prefix
// ("2006/01/02 15:04:05 ") and line feed.
std::string LogMessage(std::string_view line);

// One database with a unique name, dropped again by the destructor. Not thread-safe.
class TestDB {
 public:
  // Creates an empty database named "vk_test_<pid>_<n>_<random>".
  static platform::Result<std::unique_ptr<TestDB>> Create();

  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;
  ~TestDB();

  // Runs install/database.sql. With `tables`, only the CREATE TABLE statements of those
  // tables run; a name the script does not create is an error.
  platform::Result<void> LoadSchema(const std::vector<std::string>& tables = {});
  // Runs one statement (no arguments) on this database.
  platform::Result<void> Exec(std::string_view statement);

  const std::string& name() const { return name_; }
  // A configuration whose database section names this database (utf8mb4,
  // utf8mb4_unicode_ci), for InitDB and OpenMySQL.
  const config::Config& config() const { return config_; }
  // A Database on this database (the start-up patches are not applied), up to 10
  // connections.
  const std::shared_ptr<db::Database>& db() const { return db_; }

 private:
  TestDB() = default;

  std::string name_;
  config::Config config_;
  std::shared_ptr<platform::mysql::Pool> admin_;  // no schema selected; creates and drops
  std::shared_ptr<db::Database> db_;
};

// A fresh database per test, with SchemaTables() loaded and published as the process-wide
// database; dropped after the test.
class DatabaseTest : public ::testing::Test {
 protected:
  static constexpr const char* kAllTables = "*";

  // The tables SetUp loads: {kAllTables} (the default) runs the whole script, names load
  // only those tables, {} loads nothing.
  virtual std::vector<std::string> SchemaTables() const { return {kAllTables}; }

  void SetUp() override;
  void TearDown() override;

  db::Database& db() { return *test_db_->db(); }
  TestDB& test_db() { return *test_db_; }

 private:
  std::unique_ptr<TestDB> test_db_;
};

}  // namespace vorkel::testing
