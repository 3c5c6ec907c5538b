/*
 * Gives each database test its own MySQL database on a server named by environment variables, and
 * fills it from the project's schema script. TestDB::Create opens an admin pool on the server,
 * creates a uniquely named database, then opens a second pool on that database for a
 * MySQLDatabase. The destructor closes that database, drops the test database through the admin
 * pool and closes the admin pool. LoadSchema runs the script's statements, or only those that
 * create chosen tables. DatabaseTest installs the database globally in SetUp and removes it in
 * TearDown.
 */
#include "support/test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/base/format.h"
#include "platform/mysql/pool.h"
#include "web/install/install_mysql.h"

namespace vorkel::testing {

namespace {

using platform::Errorf;
using platform::Ok;
using platform::Result;
using platform::Wrap;
namespace mysql = platform::mysql;

std::string Stripped(std::string_view s) {
  // Trims ASCII whitespace from both ends; input that is all whitespace gives "".
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lowered(std::string s) {
  for (char& ch : s) {
    // Lowers ASCII letters only, without depending on the C locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The table a CREATE TABLE statement names, or "".
std::string CreatedTable(const std::string& statement) {
  std::string lower = Lowered(statement);
  // rfind starting at position 0 works as a prefix test.
  if (lower.rfind("create table", 0) != 0) return "";
  // Cuts the original text rather than the lowered copy, so the name keeps its case; 12 is the
  // length of "create table", and 13 below is the length of "if not exists".
  std::string rest = Stripped(std::string_view(statement).substr(12));
  if (Lowered(rest).rfind("if not exists", 0) == 0)
    rest = Stripped(std::string_view(rest).substr(13));
  size_t end = rest.find_first_of(" (");
  std::string name = rest.substr(0, end);
  // A backquoted name is cut at its closing quote: "`users` (id" gives users, and so does
  // "users(id".
  if (!name.empty() && name.front() == '`') name = name.substr(1, name.find('`', 1) - 1);
  return name;
}

mysql::Options ServerOptions(const config::DatabaseConfig& c) {
  mysql::Options o;
  o.host = c.Host;
  o.port = c.Port;
  o.user = c.User;
  o.password = c.Password;
  o.database = c.Database;
  o.charset = c.Charset;
  o.collation = c.Collation;
  o.max_open = 10;
  o.max_idle = 4;
  return o;
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // Process id, a per-process counter and 24 random bits keep names apart both across parallel
  // test processes and within one process.
  return platform::Sprintf("vk_test_%d_%d_%06x", static_cast<int>(getpid()), ++counter,
                           rd() & 0xffffff);
}

}  // namespace

Result<config::DatabaseConfig> TestServerConfig() {
  const char* names[] = {"VORKEL_TEST_MYSQL_HOST", "VORKEL_TEST_MYSQL_PORT",
                         "VORKEL_TEST_MYSQL_USER", "VORKEL_TEST_MYSQL_PASSWORD"};
  std::string values[4];
  std::string missing;
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(names[i]);
    // The password may be empty; the other three may not.
    if (v == nullptr || (i < 3 && *v == '\0')) {
      // Collects every missing name, comma-separated, so a single error lists them all.
      missing += missing.empty() ? names[i] : std::string(", ") + names[i];
    } else {
      values[i] = v;
    }
  }
  if (!missing.empty()) {
    return Errorf(
        "database tests need the test MySQL server; not set: %s (scripts/test.sh "
        "starts one and sets them)",
        missing);
  }
  config::DatabaseConfig c;
  c.Host = values[0];
  c.Port = values[1];
  c.User = values[2];
  c.Password = values[3];
  c.Charset = "utf8mb4";
  c.Collation = "utf8mb4_unicode_ci";
  return c;
}

std::string LogMessage(std::string_view line) {
  constexpr size_t kPrefix = 20;  // "2006/01/02 15:04:05 "
  // Strips the timestamp prefix only when the line looks like it has one, with '/' at index 4 and
  // a space at index 19; other lines only lose their trailing newlines.
  if (line.size() >= kPrefix && line[4] == '/' && line[19] == ' ') line.remove_prefix(kPrefix);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

std::string SchemaScriptPath() { return std::string(VORKEL_SOURCE_DIR) + "/install/database.sql"; }

std::vector<std::string> SplitSQLScript(std::string_view text) {
  return web::install::splitSQLStatements(text);
}

Result<std::unique_ptr<TestDB>> TestDB::Create() {
  auto server = TestServerConfig();
  if (!server) return server.error();
  auto admin = mysql::Pool::Open(ServerOptions(*server));
  if (!admin) return admin.error();

  std::unique_ptr<TestDB> t(new TestDB());
  t->admin_ = *admin;
  t->name_ = UniqueName();
  // The name goes between backquotes as it is; it comes from UniqueName, so it holds only letters,
  // digits and underscores.
  auto created = t->admin_->Exec("CREATE DATABASE `" + t->name_ +
                                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!created) {
    t->name_.clear();  // nothing to drop
    return Wrap("create test database: %w", created.error());
  }

  t->config_.Database = *server;
  // The second pool uses the same server settings with the new database as its default.
  t->config_.Database.Database = t->name_;
  auto pool = mysql::Pool::Open(ServerOptions(t->config_.Database));
  // If this fails, returning destroys t, and its destructor still drops the database because name_
  // is set.
  if (!pool) return pool.error();
  t->db_ = std::make_shared<db::MySQLDatabase>(*pool);
  return t;
}

TestDB::~TestDB() {
  // The test's pool is closed before the database is dropped through the admin pool.
  if (db_ != nullptr) (void)db_->Close();
  if (admin_ != nullptr && !name_.empty()) {
    auto r = admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    // A failed drop is reported as a non-fatal test failure, since a destructor cannot return an
    // error.
    if (!r) ADD_FAILURE() << "drop test database " << name_ << ": " << r.error().message();
  }
  if (admin_ != nullptr) (void)admin_->Close();
}

Result<void> TestDB::Exec(std::string_view statement) {
  auto r = db_->GetDB()->Exec(statement);
  if (!r) return r.error();
  return Ok();
}

Result<void> TestDB::LoadSchema(const std::vector<std::string>& tables) {
  std::ifstream in(SchemaScriptPath(), std::ios::binary);
  if (!in) return Errorf("cannot read %s", SchemaScriptPath());
  std::stringstream ss;
  ss << in.rdbuf();
  std::set<std::string> wanted(tables.begin(), tables.end());
  std::set<std::string> found;
  for (const std::string& statement : SplitSQLScript(ss.str())) {
    // With no tables requested every statement runs; otherwise only the CREATE TABLE statements
    // for wanted tables run, and every other statement, inserts included, is skipped.
    if (!wanted.empty()) {
      std::string table = CreatedTable(statement);
      if (wanted.count(table) == 0) continue;
      found.insert(table);
    }
    if (auto r = Exec(statement); !r) {
      // The error identifies the statement by its first 60 characters.
      return Wrap("%s: %w", statement.substr(0, 60), r.error());
    }
  }
  // Fails when a requested table has no CREATE TABLE in the script, which catches a misspelled
  // name.
  for (const std::string& name : wanted) {
    if (found.count(name) == 0) return Errorf("the schema script creates no table %s", name);
  }
  return Ok();
}

void DatabaseTest::SetUp() {
  auto t = TestDB::Create();
  // ASSERT_TRUE returns from SetUp on failure, so nothing below runs and no database is installed.
  ASSERT_TRUE(t.ok()) << t.error().message();
  test_db_ = std::move(t).value();
  std::vector<std::string> tables = SchemaTables();
  // A single kAllTables entry selects the call with no table list; an empty list loads no schema
  // at all.
  if (tables.size() == 1 && tables[0] == kAllTables) {
    auto r = test_db_->LoadSchema();
    ASSERT_TRUE(r.ok()) << r.error().message();
  } else if (!tables.empty()) {
    auto r = test_db_->LoadSchema(tables);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Installed last, after the schema has loaded, so the code under test only ever sees a ready
  // database.
  db::SetDBForTest(test_db_->db());
}

void DatabaseTest::TearDown() {
  // Uninstalled before test_db_ is destroyed, so no global is left pointing at a database that has
  // been closed and dropped.
  db::SetDBForTest(nullptr);
  test_db_.reset();
}

}  // namespace vorkel::testing
