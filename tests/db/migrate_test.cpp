/*
 * Tests the schema-migration runner: listing numbered files under migrations/, splitting file text
 * into statements, reporting status, applying pending versions, stamping a baseline when
 * cache/install.lock exists, and running without a database. ProjectRoot changes the process's
 * current directory to a fresh temporary directory, so every relative path the runner uses
 * resolves there. LogCapture collects log lines, under a lock because concurrent applies can log
 * from other threads. SchemaMigrationTest joins the temporary root with the test database and
 * reads the vk_schema_migrations ledger to check what was recorded.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/migrate_internal.h"
#include "platform/base/log.h"
#include "platform/json/json.h"
#include "support/test_db.h"

namespace vorkel::db {
namespace {

namespace stdfs = std::filesystem;

// Runs each test inside a fresh temporary project root, restoring the old directory after.
class ProjectRoot {
 public:
  // Because the current directory belongs to the whole process, these tests must not run in
  // parallel inside one process.
  ProjectRoot() {
    char tmpl[] = "/tmp/vorkel-migrate-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory. On failure dir_ stays empty,
    // so the destructor does nothing.
    if (mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    dir_ = tmpl;
    // The old directory is saved before switching so the destructor can return to it.
    old_ = stdfs::current_path();
    stdfs::current_path(dir_);
  }
  ~ProjectRoot() {
    if (dir_.empty()) return;
    // The old directory is restored before removal so later tests do not start in a deleted
    // directory. The error_code overload of remove_all keeps the destructor from throwing.
    stdfs::current_path(old_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  static void Write(const std::string& path, const std::string& text) {
    stdfs::path parent = stdfs::path(path).parent_path();
    if (!parent.empty()) stdfs::create_directories(parent);
    // trunc overwrites any existing file. The temporary stream is flushed and closed at the end of
    // this full expression, so the file is complete once Write returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // "SELECT 1" is a harmless default body for tests that only care about file names or versions.
  static void Migration(const std::string& name, const std::string& text = "SELECT 1") {
    Write("migrations/" + name, text);
  }

 private:
  stdfs::path dir_;
  stdfs::path old_;
};

// Log lines of the test, without their time prefix.
class LogCapture {
 public:
  LogCapture() {
    // The lambda captures this, so the destructor must remove the sink before the object goes
    // away.
    platform::SetLogSinkForTest([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.push_back(testing::LogMessage(line));
    });
  }
  ~LogCapture() { platform::SetLogSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    // lines returns a copy taken under the lock, so callers never read while a logging thread
    // appends.
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<int> Versions(const std::vector<SchemaMigrationMeta>& files) {
  std::vector<int> out;
  for (const auto& f : files) out.push_back(f.Version);
  return out;
}

TEST(SchemaMigrationList, MissingDirectoryIsEmpty) {
  ProjectRoot root;
  auto files = ListSchemaMigrations();
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_TRUE(files->empty());
}

// Only names made of four digits, an underscore, a non-empty name and ".mysql.sql" are kept.
// Version 0, capital letters, a plain .sql ending, extra suffixes, three digits, a dash and an
// empty name are all skipped. For the duplicate version 3, the file whose name sorts first is
// kept. The result is ordered by version.
TEST(SchemaMigrationList, TakesOnlyWellNamedFilesOncePerVersion) {
  ProjectRoot root;
  for (const char* name :
       {"0010_last.mysql.sql", "0003_b_second.mysql.sql", "0003_a_first.mysql.sql",
        "0001_add_x2.mysql.sql", "0000_zero.mysql.sql", "0002_Caps.mysql.sql", "0004_plain.sql",
        "0005_x.mysql.sql.bak", "005_short.mysql.sql", "0006-dash.mysql.sql", "0007_.mysql.sql",
        "notes.txt"}) {
    ProjectRoot::Migration(name);
  }
  // A directory whose name fits the pattern is skipped too.
  stdfs::create_directories("migrations/0008_dir.mysql.sql");
  auto files = ListSchemaMigrations();
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(Versions(*files), (std::vector<int>{1, 3, 10}));
  ASSERT_EQ(files->size(), 3u);
  // Element 1 holds version 3, which shows that "a_first" won over "b_second". Name drops the
  // version and the suffix, and Path is relative to the project root.
  const SchemaMigrationMeta& third = (*files)[1];
  EXPECT_EQ(third.Name, "a_first");
  EXPECT_EQ(third.Filename, "0003_a_first.mysql.sql");
  EXPECT_EQ(third.Dialect, "mysql");
  EXPECT_EQ(third.Path, "migrations/0003_a_first.mysql.sql");
  // Digits are allowed inside the name part.
  EXPECT_EQ((*files)[0].Name, "add_x2");
}

TEST(SchemaMigrationList, MigrationsPathThatIsAFileFails) {
  ProjectRoot root;
  // A regular file named migrations is an error, unlike a missing directory, which is simply
  // empty.
  ProjectRoot::Write("migrations", "");
  auto files = ListSchemaMigrations();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "open migrations: not a directory");
}

// Lines whose first non-blank text is "--" are dropped whole, even when they contain a semicolon.
// The rest is cut at every semicolon, each piece is trimmed, and empty pieces are discarded.
TEST(SchemaMigrationSplit, DropsCommentLinesAndCutsAtEverySemicolon) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n\t ", {}},
      {"-- only; a comment\n  -- another", {}},
      {"CREATE TABLE a (x INT);\n\nINSERT INTO a VALUES (1);",
       {"CREATE TABLE a (x INT)", "INSERT INTO a VALUES (1)"}},
      {"  -- header; with a semicolon\nSELECT 1;;\n;SELECT 2", {"SELECT 1", "SELECT 2"}},
      // Quotes are not recognised: the text is cut inside the literal.
      {"INSERT INTO a VALUES ('x;y')", {"INSERT INTO a VALUES ('x", "y')"}},
      // A comment after code on the same line stays.
      {"SELECT 1 -- trailing\n", {"SELECT 1 -- trailing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitMigrationStatements(c.text), c.want);
  }
}

class SchemaMigrationTest : public testing::DatabaseTest {
 protected:
  std::vector<std::string> SchemaTables() const override { return {}; }

  std::vector<RowMap> Ledger() {
    auto rows = db().GetAllPrepared(
        "SELECT version, name, applied_at FROM vk_schema_migrations ORDER BY version");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    // A failed query gives an empty ledger after recording the failure, so callers can still
    // compare.
    return rows.ok() ? *rows : std::vector<RowMap>{};
  }
  std::vector<int64_t> LedgerVersions() {
    std::vector<int64_t> out;
    for (const RowMap& r : Ledger()) out.push_back(r.at("version").int64());
    return out;
  }
  int64_t Count(const std::string& table) {
    auto v = db().GetOnePrepared("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(v.ok()) << v.error().message();
    // -1 marks a failed count, so it cannot pass for a real row count.
    return v.ok() ? schemaCount(*v) : -1;
  }
  // Recorded versions get the name 'old' and applied_at 1, so they count as applied whether or not
  // a file exists for them.
  void Record(std::vector<int> versions) {
    ASSERT_TRUE(ensureSchemaMigrationsTable(db()).ok());
    for (int v : versions) {
      auto r = db().InsertPrepared(
          "INSERT INTO vk_schema_migrations (version, name, applied_at) VALUES (?, 'old', 1)", {v});
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }

  // Members are constructed before SetUp runs and destroyed after TearDown, so the temporary root
  // is current for the whole test.
  ProjectRoot root_;
};

TEST_F(SchemaMigrationTest, StatusListsUnrecordedFilesAsPending) {
  ProjectRoot::Migration("0001_one.mysql.sql");
  ProjectRoot::Migration("0002_two.mysql.sql", "CREATE TABLE __PREFIX__two (id INT)");
  ProjectRoot::Migration("0005_five.mysql.sql");
  Record({1, 5});

  auto st = GetSchemaMigrateStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Current is the highest recorded version and Target the highest file version. Version 2 is
  // still pending even though it is below Current.
  EXPECT_EQ(st->Current, 5);
  EXPECT_EQ(st->Target, 5);
  EXPECT_EQ(Versions(st->Pending), std::vector<int>{2});
  EXPECT_EQ(st->Applied, (std::vector<int64_t>{1, 5}));
  // The JSON keys are fixed; each pending entry carries version, name, dialect and filename, and
  // applied lists the recorded versions.
  EXPECT_EQ(platform::json::Encode(ToJSON(*st)),
            R"({"schema_current":5,"schema_target":5,"pending":[{"version":2,"name":"two",)"
            R"("dialect":"mysql","filename":"0002_two.mysql.sql"}],"applied":[1,5]})");

  auto run = ApplyPendingSchemaMigrations();
  ASSERT_TRUE(run.ok()) << run.error->message();
  EXPECT_EQ(run.applied, std::vector<int>{2});
  EXPECT_EQ(Count("vk_two"), 0);  // __PREFIX__ became vk_
  // Applying inserts 2 into the ledger between the already recorded 1 and 5.
  EXPECT_EQ(LedgerVersions(), (std::vector<int64_t>{1, 2, 5}));

  // A recorded version without a file still counts; nothing is pending any more.
  Record({7});
  st = GetSchemaMigrateStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Current, 7);
  // A recorded version with no file raises Current above Target, and nothing is pending.
  EXPECT_EQ(st->Target, 5);
  EXPECT_TRUE(st->Pending.empty());
  auto again = ApplyPendingSchemaMigrations();
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(again.applied.empty());
}

TEST_F(SchemaMigrationTest, NoMigrationsDirectory) {
  LogCapture log;
  ProjectRoot::Write("cache/install.lock", "");
  auto st = GetSchemaMigrateStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Target, 0);
  EXPECT_EQ(st->Current, 0);
  EXPECT_TRUE(st->Pending.empty());
  // Empty Pending and Applied lists are encoded as null rather than [].
  EXPECT_EQ(platform::json::Encode(ToJSON(*st)),
            R"({"schema_current":0,"schema_target":0,"pending":null,"applied":null})");
  auto run = ApplyPendingSchemaMigrations();
  EXPECT_TRUE(run.ok());
  EXPECT_TRUE(run.applied.empty());
  // Even with the install lock, an empty migrations directory leaves nothing to stamp: the ledger
  // stays empty and nothing is logged.
  auto ready = EnsureSchemaMigrationsReady();
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_TRUE(LedgerVersions().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SchemaMigrationTest, BaselineStampsOnlyWithInstallLockAndEmptyLedger) {
  for (const char* name :
       {"0001_a.mysql.sql", "0002_b.mysql.sql", "0003_c.mysql.sql", "0004_d.mysql.sql"}) {
    // Baseline files are recorded, never run.
    ProjectRoot::Migration(name, "THIS IS NOT SQL");
  }

  {
    SCOPED_TRACE("no install lock: a fresh database waiting for the installer");
    LogCapture log;
    auto r = EnsureSchemaMigrationsReady();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Without the install lock the database counts as fresh, so nothing is stamped and nothing is
    // logged.
    EXPECT_TRUE(LedgerVersions().empty());
    EXPECT_TRUE(log.lines().empty());
  }

  ProjectRoot::Write("cache/install.lock", "");
  {
    SCOPED_TRACE("existing site: install lock, empty ledger");
    LogCapture log;
    // before and after bracket the call in whole seconds, so applied_at can be checked against the
    // wall clock.
    const int64_t before = time(nullptr);
    auto r = EnsureSchemaMigrationsReady();
    ASSERT_TRUE(r.ok()) << r.error().message();
    const int64_t after = time(nullptr);
    std::vector<RowMap> rows = Ledger();
    ASSERT_EQ(rows.size(), 4u);
    for (const RowMap& row : rows) {
      // All stamped rows share one applied_at, taken once for the whole baseline.
      EXPECT_EQ(row.at("applied_at"), rows[0].at("applied_at"));
      EXPECT_GE(row.at("applied_at").int64(), before);
      EXPECT_LE(row.at("applied_at").int64(), after);
    }
    EXPECT_EQ(rows[3].at("name"), Value("d"));
    // The log line gives the highest stamped version and the number of files.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[schema] baseline stamped to 4 (4 files)"});
  }

  ProjectRoot::Migration("0005_e.mysql.sql");
  {
    SCOPED_TRACE("second start-up: the ledger is not empty");
    LogCapture log;
    auto r = EnsureSchemaMigrationsReady();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Once the ledger has rows, no baseline is stamped and EnsureSchemaMigrationsReady does not
    // apply 0005 either.
    EXPECT_EQ(LedgerVersions(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(SchemaMigrationTest, StampingTwiceIgnoresRecordedVersions) {
  ProjectRoot::Migration("0001_a.mysql.sql");
  ProjectRoot::Migration("0002_b.mysql.sql");
  auto files = ListSchemaMigrations();
  ASSERT_TRUE(files.ok());
  ASSERT_TRUE(StampSchemaMigrations({(*files)[0]}).ok());
  auto r = StampSchemaMigrations(*files);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Stamping the first file alone, then both files, then everything through the explicit database
  // succeeds each time; versions already in the ledger are skipped rather than reported as
  // duplicates.
  r = StampAllSchemaMigrationsDB(&db());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(LedgerVersions(), (std::vector<int64_t>{1, 2}));
}

TEST_F(SchemaMigrationTest, InstallerStampsOnItsOwnDatabase) {
  ProjectRoot::Migration("0001_a.mysql.sql");
  ProjectRoot::Migration("0003_c.mysql.sql");
  SetDBForTest(nullptr);  // install mode: no process-wide database
  // The explicit-database form still works when no process-wide handle exists, as during
  // installation.
  auto r = StampAllSchemaMigrationsDB(&db());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(LedgerVersions(), (std::vector<int64_t>{1, 3}));
}

TEST_F(SchemaMigrationTest, WithoutDatabase) {
  ProjectRoot::Migration("0001_a.mysql.sql");
  SetDBForTest(nullptr);
  // Without a database, EnsureSchemaMigrationsReady quietly succeeds, while status, stamping,
  // stamping with a null database and applying each fail with the same not-connected message.
  EXPECT_TRUE(EnsureSchemaMigrationsReady().ok());
  auto st = GetSchemaMigrateStatus();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "数据库未连接");
  auto stamp = StampSchemaMigrations({});
  ASSERT_FALSE(stamp.ok());
  EXPECT_EQ(stamp.error().message(), "数据库未连接");
  auto stamp_db = StampAllSchemaMigrationsDB(nullptr);
  ASSERT_FALSE(stamp_db.ok());
  EXPECT_EQ(stamp_db.error().message(), "数据库未连接");
  auto run = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(run.ok());
  // ApplyPendingSchemaMigrations reports failure through the run's error member rather than a
  // Result.
  EXPECT_EQ(run.error->message(), "数据库未连接");
}

TEST_F(SchemaMigrationTest, FailingSecondStatementStopsTheRunUnrecorded) {
  ASSERT_TRUE(test_db().Exec("CREATE TABLE vk_log (id INT AUTO_INCREMENT PRIMARY KEY)").ok());
  ProjectRoot::Migration("0001_first.mysql.sql", "INSERT INTO __PREFIX__log VALUES (NULL)");
  ProjectRoot::Migration("0002_broken.mysql.sql",
                         "-- adds a row; then needs vk_later\n"
                         "INSERT INTO __PREFIX__log VALUES (NULL);\n"
                         "INSERT INTO __PREFIX__later VALUES (1);\n");
  ProjectRoot::Migration("0003_after.mysql.sql", "INSERT INTO __PREFIX__log VALUES (NULL)");
  LogCapture log;

  // Statements in a file are not wrapped in one transaction. 0001 is applied and recorded, 0002's
  // first insert stays committed, its second statement fails, 0002 is left unrecorded, and 0003 is
  // never tried.
  auto run = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.applied, std::vector<int>{1});
  // The error message starts with a prefix that names the version and the file's name part,
  // followed by the server's error.
  EXPECT_EQ(run.error->message().rfind("迁移 0002 (broken) 失败: ", 0), 0u) << run.error->message();
  EXPECT_NE(run.error->message().find("vk_later"), std::string::npos);
  EXPECT_EQ(Count("vk_log"), 2);  // the first statement of 0002 stays in effect
  EXPECT_EQ(LedgerVersions(), std::vector<int64_t>{1});
  // Only completed migrations are logged.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[schema] applied 0001_first"});

  ASSERT_TRUE(test_db().Exec("CREATE TABLE vk_later (x INT)").ok());
  run = ApplyPendingSchemaMigrations();
  ASSERT_TRUE(run.ok()) << run.error->message();
  EXPECT_EQ(run.applied, (std::vector<int>{2, 3}));
  // Counting vk_log rows: the first run left 2 (0001 plus 0002's first insert); rerunning 0002
  // from its start adds 1 and 0003 adds 1, giving 4.
  EXPECT_EQ(Count("vk_log"), 4);  // 0002 ran whole again
  EXPECT_EQ(Count("vk_later"), 1);
  EXPECT_EQ(LedgerVersions(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(SchemaMigrationTest, UnreadableFileStopsWithItsName) {
  ProjectRoot::Migration("0001_ok.mysql.sql");
  stdfs::create_directories("migrations");
  // A dangling symlink passes the name filter, so it is only caught when the file is read.
  stdfs::create_symlink("nowhere", "migrations/0002_gone.mysql.sql");
  auto run = ApplyPendingSchemaMigrations();
  ASSERT_FALSE(run.ok());
  // Earlier migrations in the same run stay applied and recorded when a later file cannot be read.
  EXPECT_EQ(run.applied, std::vector<int>{1});
  EXPECT_EQ(run.error->message(),
            "读取 0002_gone.mysql.sql: open migrations/0002_gone.mysql.sql: no such file or "
            "directory");
}

TEST_F(SchemaMigrationTest, SessionStateReachesLaterStatementsOnly) {
  ProjectRoot::Migration("0001_session.mysql.sql",
                         "SET @vk_marker = 42;\n"
                         "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES';\n"
                         "CREATE TABLE __PREFIX__seen AS SELECT @vk_marker AS marker, "
                         "@@SESSION.sql_mode AS mode");
  // All statements of one file run on the same connection, so the user variable and the session
  // sql_mode set by earlier statements are visible to the CREATE TABLE ... AS SELECT.
  auto run = ApplyPendingSchemaMigrations();
  ASSERT_TRUE(run.ok()) << run.error->message();
  auto row = db().GetRowPrepared("SELECT marker, mode FROM vk_seen");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row).at("marker"), Value(int64_t{42}));
  EXPECT_EQ((**row).at("mode"), Value("NO_BACKSLASH_ESCAPES"));
  // Every pooled connection, however many there are, is free of it.
  for (int i = 0; i < 5; ++i) {
    auto leaked = db().GetOnePrepared("SELECT @vk_marker");
    ASSERT_TRUE(leaked.ok());
    // A null @vk_marker shows that the migration's session variables did not reach the pooled
    // connection that served this query.
    EXPECT_TRUE(leaked->is_null());
  }
}

TEST_F(SchemaMigrationTest, ConcurrentAppliesRunEachMigrationOnce) {
  ASSERT_TRUE(test_db().Exec("CREATE TABLE vk_runs (version INT NOT NULL)").ok());
  for (int v = 1; v <= 3; ++v) {
    // The sleep keeps the first run busy while the second caller arrives.
    ProjectRoot::Migration(platform::Sprintf("%04d_m%d.mysql.sql", v, v),
                           platform::Sprintf("DO SLEEP(0.1); INSERT INTO vk_runs VALUES (%d)", v));
  }
  SchemaMigrationRun runs[2];
  std::thread a([&] { runs[0] = ApplyPendingSchemaMigrations(); });
  std::thread b([&] { runs[1] = ApplyPendingSchemaMigrations(); });
  a.join();
  b.join();
  ASSERT_TRUE(runs[0].ok()) << runs[0].error->message();
  ASSERT_TRUE(runs[1].ok()) << runs[1].error->message();
  std::vector<int> all = runs[0].applied;
  all.insert(all.end(), runs[1].applied.begin(), runs[1].applied.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3}));
  // The versions are never split between the callers: one run applies all three and the other
  // applies none.
  EXPECT_TRUE(runs[0].applied.empty() || runs[1].applied.empty());
  // Exactly three rows show that each migration body ran once.
  EXPECT_EQ(Count("vk_runs"), 3);
  EXPECT_EQ(LedgerVersions(), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace vorkel::db
