/*
 * Tests the MySQL schema importer. Pure helpers are checked first: splitting a script into
 * statements and taking table names from CREATE TABLE and CREATE INDEX. The rest runs against a
 * real test database: ImportSchema, initDatabaseWithRecords, dropAllMySQLTables and
 * mysqlTableExists. The importer reads ./install/database.sql, so the database fixture switches
 * into a fresh mkdtemp directory holding a copy of the schema script, which WriteScript can
 * replace. Runs return records such as "[1] ✓ OK: CREATE TABLE vk_users". ExpectRecords compares
 * them, letting a "*" suffix stand for database error text that varies.
 */
#include "web/install/install_mysql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "platform/mysql/pool.h"
#include "support/test_db.h"

namespace vorkel::web::install {
namespace {

namespace stdfs = std::filesystem;

TEST(SchemaImportSplit, Statements) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Empty pieces are dropped. Single quotes, double quotes and backticks all protect a semicolon,
  // and a backslash escapes a quote inside single quotes. An unclosed block comment drops
  // everything after it, and "#" is ordinary text.
  const Case cases[] = {
      {"", {}},
      {" ;; \n ; ", {}},
      {"SELECT 1;SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a;b')"}},
      {"INSERT INTO t VALUES (\"a;b\")", {"INSERT INTO t VALUES (\"a;b\")"}},
      {"CREATE TABLE `a;b` (x INT)", {"CREATE TABLE `a;b` (x INT)"}},
      // Two hyphens start a comment even right after a word; its line feed goes with it.
      {"SELECT 1--note; more\n, 2;SELECT 3", {"SELECT 1, 2", "SELECT 3"}},
      {"SELECT 1 -- note\nFROM t", {"SELECT 1 FROM t"}},
      {"CREATE /* a; b */ TABLE t (x INT)", {"CREATE TABLE t (x INT)"}},
      {"SELECT 1 /* never closed; SELECT 2", {"SELECT 1"}},
      {"INSERT INTO t VALUES ('it\\'s; fine');SELECT 2",
       {"INSERT INTO t VALUES ('it\\'s; fine')", "SELECT 2"}},
      // Line breaks and runs of blanks shrink to one blank, inside literals too; tabs stay.
      {"INSERT INTO t\r\nVALUES ('a  b\nc',\t1)", {"INSERT INTO t VALUES ('a b c',\t1)"}},
      {"\n\n  SELECT\r1  \n", {"SELECT 1"}},
      {"-- only a comment; really", {}},
      {"# is no comment; SELECT 1", {"# is no comment", "SELECT 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitSQLStatements(c.text), c.want);
  }
}

TEST(SchemaImportNames, CreateTableAndIndex) {
  struct Case {
    const char* statement;
    const char* want;
  };
  // Any of the three quote kinds is stripped from a table name, and an opening parenthesis right
  // after the name ends it. An unclosed backtick, a missing name or another statement yields "".
  const Case tables[] = {
      {"CREATE TABLE vk_users (id INT)", "vk_users"},
      {"CREATE TABLE IF NOT EXISTS vk_users (id INT)", "vk_users"},
      {"create table if not exists `vk users` (id int)", "vk users"},
      {"CREATE TABLE vk_x(id INT)", "vk_x"},
      {"CREATE TABLE 'vk_q' (id INT)", "vk_q"},
      {"CREATE TABLE \"vk_d\"", "vk_d"},
      {"CREATE TABLE `unclosed (id INT)", ""},
      {"CREATE TABLE", ""},
      {"SELECT 1", ""},
  };
  for (const Case& c : tables) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(extractTableNameFromCreateTable(c.statement), c.want);
  }
  const Case indexes[] = {
      {"CREATE INDEX idx_a ON vk_users (email)", "vk_users"},
      {"CREATE UNIQUE INDEX idx_a ON `vk_users` (email)", "vk_users"},
      {"create index idx_a on 'vk_users' (email)", "vk_users"},
      // A column list without a blank before it stays on the name.
      {"CREATE INDEX idx_a ON vk_users(email)", "vk_users(email)"},
      {"CREATE INDEX idx_a ON   ", ""},
      {"CREATE INDEX idx_a", ""},
  };
  for (const Case& c : indexes) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(extractTableNameFromIndex(c.statement), c.want);
  }
  // Surrounding whitespace is tolerated; another engine name or the empty string is not MySQL.
  EXPECT_TRUE(isMySQLDatabase(" MySQL\n"));
  EXPECT_FALSE(isMySQLDatabase("mariadb"));
  EXPECT_FALSE(isMySQLDatabase(""));
}

// A database test inside a temporary project root that holds install/database.sql.
class SchemaImportTest : public vorkel::testing::DatabaseTest {
 protected:
  // No tables are created up front; each test builds what it needs or lets the import do it.
  std::vector<std::string> SchemaTables() const override { return {}; }

  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path. The working
  // directory changes before the base setup and is restored in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/vorkel-import-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = stdfs::current_path();
    stdfs::current_path(dir_);
    stdfs::create_directories("install");
    stdfs::copy_file(vorkel::testing::SchemaScriptPath(), "install/database.sql");
    DatabaseTest::SetUp();
  }
  // Reverse order of SetUp. remove_all takes an error_code so that a cleanup problem does not
  // throw.
  void TearDown() override {
    DatabaseTest::TearDown();
    stdfs::current_path(old_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  static void WriteScript(const std::string& text) {
    std::ofstream("install/database.sql", std::ios::binary | std::ios::trunc) << text;
  }
  void Exec(const std::string& statement) {
    auto r = test_db().Exec(statement);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error().message();
  }
  // Looks the table up in information_schema with schema and table name bound as parameters.
  bool TableExists(const std::string& table) {
    auto v = db().GetOnePrepared(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = ?",
        {test_db().name(), table});
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() && db::schemaCount(*v) > 0;
  }
  int64_t Count(const std::string& table) {
    auto v = db().GetOnePrepared("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? db::schemaCount(*v) : -1;
  }
  // A pinned connection keeps one session, so session variables such as foreign_key_checks can be
  // read back on the connection the importer used.
  platform::mysql::Conn Pin() {
    auto c = db().GetDB()->Pin();
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(c).value();
  }

  // Records equal `want`; an entry of `want` ending in "*" only has to be a prefix.
  static void ExpectRecords(const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
    // Sizes are compared first, as a fatal check, so the indexing below stays within both vectors.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string& w = want[i];
      if (!w.empty() && w.back() == '*') {
        EXPECT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << got[i];
      } else {
        EXPECT_EQ(got[i], w);
      }
    }
  }

 private:
  stdfs::path dir_;
  stdfs::path old_;
};

TEST_F(SchemaImportTest, ImportResetsOnlyPrefixedTablesAndRepeatsItsRecords) {
  // Only the exact "vk_" prefix is reset: vk_stale goes, while vkeep, vkx_t and other_t and its
  // row stay.
  Exec("CREATE TABLE vk_stale (x INT)");
  Exec("CREATE TABLE vkeep (x INT)");
  Exec("CREATE TABLE vkx_t (x INT)");
  Exec("CREATE TABLE other_t (x INT)");
  Exec("INSERT INTO other_t VALUES (7)");

  SchemaImportResult first = ImportSchema(db(), test_db().name());
  ASSERT_EQ(first.failure, SchemaImportResult::Failure::kNone) << first.error->message();
  ASSERT_TRUE(first.records.has_value());
  ASSERT_FALSE(first.records->empty());
  EXPECT_EQ((*first.records)[0], "[1] ✓ OK: CREATE TABLE vk_users");
  // The reset before the script leaves no "Dropped" record and no failure mark in the list.
  for (const std::string& record : *first.records) {
    EXPECT_EQ(record.find("✗"), std::string::npos) << record;
    EXPECT_EQ(record.find("Dropped"), std::string::npos) << record;
  }
  EXPECT_FALSE(TableExists("vk_stale"));
  for (const char* kept : {"vkeep", "vkx_t", "other_t"}) EXPECT_TRUE(TableExists(kept)) << kept;
  EXPECT_EQ(Count("other_t"), 1);
  EXPECT_EQ(Count("vk_users"), 0);

  Exec("INSERT INTO vk_announcements (title) VALUES ('hello')");
  // A second import yields the same records and empties vk_announcements again, since vk_users is
  // still empty.
  SchemaImportResult second = ImportSchema(db(), test_db().name());
  ASSERT_EQ(second.failure, SchemaImportResult::Failure::kNone) << second.error->message();
  EXPECT_EQ(second.records, first.records);
  EXPECT_EQ(Count("vk_announcements"), 0);
}

TEST_F(SchemaImportTest, PopulatedUsersTableIsRefused) {
  ASSERT_EQ(ImportSchema(db(), test_db().name()).failure, SchemaImportResult::Failure::kNone);
  Exec("INSERT INTO vk_users (username) VALUES ('admin')");
  Exec("INSERT INTO vk_announcements (title) VALUES ('hello')");

  // Rows in vk_users make the reset fail. The records are present but empty, and no table is
  // touched.
  SchemaImportResult r = ImportSchema(db(), test_db().name());
  EXPECT_EQ(r.failure, SchemaImportResult::Failure::kReset);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->message().find("vk_users already holds user accounts"), std::string::npos)
      << r.error->message();
  EXPECT_EQ(r.records, std::vector<std::string>{});

  // The script run refuses on its own too, before any of its drops.
  auto conn = Pin();
  SchemaImportRun run = initDatabaseWithRecords(conn, "mysql", test_db().name());
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(run.records, std::vector<std::string>{});
  EXPECT_EQ(Count("vk_users"), 1);
  EXPECT_EQ(Count("vk_announcements"), 1);
}

TEST_F(SchemaImportTest, ResetDropsTablesThatOthersReference) {
  // vk_q references vk_p, yet both are dropped. foreign_key_checks reads 1 again on the same
  // session afterwards.
  Exec("CREATE TABLE vk_p (id INT PRIMARY KEY) ENGINE=InnoDB");
  Exec("CREATE TABLE vk_q (pid INT, FOREIGN KEY (pid) REFERENCES vk_p (id)) ENGINE=InnoDB");
  auto conn = Pin();
  auto r = dropAllMySQLTables(conn, test_db().name(), "vk_");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(TableExists("vk_p"));
  EXPECT_FALSE(TableExists("vk_q"));
  auto fk = conn.Query("SELECT @@SESSION.foreign_key_checks");
  ASSERT_TRUE(fk.ok());
  EXPECT_EQ(fk->rows.at(0).at(0).ToText(), "1");

  // A name of blanks counts as empty.
  auto empty = dropAllMySQLTables(conn, "  ", "vk_");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "database name is empty");
}

TEST_F(SchemaImportTest, ScriptRuns) {
  const std::string long_value(200, 'x');
  const std::string long_insert = "INSERT INTO other_t VALUES (4, '" + long_value + "')";
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string script;
    std::vector<std::string> records;
    std::string error;  // prefix; "" for success
  };
  // Records show the run order: CREATE statements first, then DROP, then INSERT, whatever the
  // script order. CREATE TABLE on an existing table drops it under the same number. A duplicate
  // index or key counts as "Already exists". Statements longer than 100 characters are cut, with
  // "..." added. A failed CREATE TABLE stops the run before the SELECT. A script of comments only
  // fails with no records.
  const Case cases[] = {
      {"classes run in order; a drop before its insert stops the run",
       {},
       "INSERT INTO vk_a VALUES (1);\nDROP TABLE IF EXISTS vk_a;\n"
       "CREATE TABLE vk_a (id INT PRIMARY KEY);",
       {"[1] ✓ OK: CREATE TABLE vk_a", "[2] ✓ OK: DROP TABLE IF EXISTS vk_a",
        "[3] ✗ Failed: INSERT INTO vk_a VALUES (1) (error: *"},
       "SQL execution failed [3]: "},
      {"existing table recreated, index, duplicate key, long statement",
       {"CREATE TABLE other_t (x INT)"},
       "CREATE INDEX idx_note ON other_t (note(10));\n"
       "CREATE TABLE other_t (id INT PRIMARY KEY, note VARCHAR(300));\n"
       "INSERT INTO other_t VALUES (1, 'a');\nINSERT INTO other_t VALUES (1, 'b');\n" +
           long_insert + ";\nCREATE INDEX idx_note ON other_t (note(10));",
       {"[1] ✓ Dropped table: other_t", "[1] ✓ OK: CREATE TABLE other_t",
        "[2] ✓ OK: CREATE INDEX ON other_t",
        "[3] ✓ Already exists: CREATE INDEX idx_note ON "
        "other_t (note(10))",
        "[4] ✓ OK: INSERT INTO other_t VALUES (1, 'a')",
        "[5] ✓ Already exists: INSERT INTO other_t VALUES (1, 'b')",
        "[6] ✓ OK: " + long_insert.substr(0, 100) + "..."},
       ""},
      {"a failing CREATE TABLE stops the run",
       {},
       "CREATE TABLE vk_ok (id INT);\nCREATE TABLE vk_bad (id NOSUCHTYPE);\nSELECT 1",
       {"[1] ✓ OK: CREATE TABLE vk_ok",
        "[2] ✗ Failed: CREATE TABLE vk_bad (id NOSUCHTYPE) (error: *"},
       "create table failed [2]: "},
      {"only comments",
       {},
       "-- nothing here;\n/* at all */",
       {},
       "SQL file is empty or invalid "
       "(./install/database.sql)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps one case's tables from affecting the next.
    auto fresh = vorkel::testing::TestDB::Create();
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    for (const std::string& s : c.before) ASSERT_TRUE((*fresh)->Exec(s).ok()) << s;
    WriteScript(c.script);
    auto conn = (*fresh)->db()->GetDB()->Pin();
    ASSERT_TRUE(conn.ok());
    SchemaImportRun run = initDatabaseWithRecords(*conn, "mysql", (*fresh)->name());
    if (c.error.empty()) {
      ASSERT_TRUE(run.ok()) << run.error->message();
    } else {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error->message().substr(0, c.error.size()), c.error) << run.error->message();
    }
    // Records are absent only when a failing case expects none.
    if (c.records.empty() && !c.error.empty()) {
      EXPECT_FALSE(run.records.has_value());  // the reply's "sql_records" is null
    } else {
      ASSERT_TRUE(run.records.has_value());
      ExpectRecords(*run.records, c.records);
    }
  }
}

TEST_F(SchemaImportTest, LongStatementRunsWholeAndChecksComeBackOn) {
  const std::string long_value(250, 'y');
  // The child row references a missing parent, and the last statement names a missing table.
  WriteScript(
      "CREATE TABLE vk_p (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
      "CREATE TABLE vk_c (pid INT, note VARCHAR(300), FOREIGN KEY (pid) REFERENCES vk_p (id)) "
      "ENGINE=InnoDB;\n"
      "INSERT INTO vk_c VALUES (5, '" +
      long_value +
      "');\n"
      "INSERT INTO vk_missing VALUES (1);");
  auto conn = Pin();
  SchemaImportRun run = initDatabaseWithRecords(conn, "mysql", test_db().name());
  ASSERT_FALSE(run.ok());
  // The run fails at statement 4, after the three before it succeeded.
  EXPECT_EQ(run.error->message().rfind("SQL execution failed [4]: ", 0), 0u)
      << run.error->message();
  // The child row went in with the checks off, whole although its record is cut.
  auto note = db().GetOnePrepared("SELECT CHAR_LENGTH(note) FROM vk_c WHERE pid = 5");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(db::schemaCount(*note), 250);
  ASSERT_GE(run.records->size(), 3u);
  // The stored note keeps all 250 characters, while the record holds its prefix, 100 characters
  // and "..." (3 more).
  EXPECT_EQ((*run.records)[2].size(), std::string("[3] ✓ OK: ").size() + 100 + 3);
  // Foreign key checks are back on even though the run failed.
  auto fk = conn.Query("SELECT @@SESSION.foreign_key_checks");
  ASSERT_TRUE(fk.ok());
  EXPECT_EQ(fk->rows.at(0).at(0).ToText(), "1");
}

TEST_F(SchemaImportTest, MissingScriptAndWrongType) {
  // Without the script the run fails with no records. A type other than MySQL is refused by name,
  // and a blank table name is refused before any query.
  stdfs::remove("install/database.sql");
  auto conn = Pin();
  SchemaImportRun run = initDatabaseWithRecords(conn, "mysql", test_db().name());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->message(), "SQL file not found (./install/database.sql)");
  EXPECT_FALSE(run.records.has_value());

  run = initDatabaseWithRecords(conn, "sqlite", test_db().name());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error->message(),
            "unsupported database type: sqlite, this system only supports MySQL");

  auto exists = mysqlTableExists(conn, test_db().name(), " ");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().message(), "database name or table name is empty");
}

}  // namespace
}  // namespace vorkel::web::install
