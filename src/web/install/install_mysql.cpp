/*
 * Resets and imports the installer's MySQL schema over one pinned connection. ImportSchema pins a
 * connection from the database's pool and drops every table whose name starts with "vk_" through
 * dropAllMySQLTables. initDatabaseWithRecords then reads ./install/database.sql and splits it into
 * statements, and RunScript runs them grouped by class: CREATE TABLE first, then CREATE INDEX,
 * then the rest, then INSERT. The reset and the script each refuse to go on while vk_users holds a
 * row, and each turns foreign key checks off for the session, with a scope guard turning them back
 * on. Every statement run leaves a readable record line, and the records and any error go back to
 * the caller for the reply.
 */
#include "web/install/install_mysql.h"

#include <utility>

#include "db/database.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/mysql/pool.h"

namespace vorkel::web::install {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Logf;
using platform::Ok;
using platform::Result;
namespace mysql = platform::mysql;

// Relative path, so it is resolved against the process's working directory.
constexpr const char* kSchemaPath = "./install/database.sql";
// Statements longer than this many bytes are cut to it, plus "...", in records and error texts;
// the cut counts bytes, not characters.
constexpr size_t kDisplayBytes = 100;

// Runs `fn` when it goes out of scope.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // Runs the function on every way out of the enclosing scope, early error returns included;
  // copying is deleted, so it runs exactly once.
  ~ScopeGuard() { fn_(); }

 private:
  F fn_;
};

std::string Trimmed(std::string_view s) { return std::string(platform::TrimSpace(s)); }

// A name inside back quotes, with its own back quotes doubled.
std::string QuoteName(std::string_view name) {
  // Example: a`b becomes `a``b`, so the name stays one identifier inside the statement.
  return std::string("`").append(platform::ReplaceAll(name, "`", "``")).append("`");
}

// Example: a 150-byte statement is shown as its first 100 bytes and "...", 103 bytes in all; one
// of 100 bytes or fewer is shown whole.
std::string Display(const std::string& statement) {
  if (statement.size() <= kDisplayBytes) return statement;
  return statement.substr(0, kDisplayBytes) + "...";
}

// Keeps only success or the error; the Exec result itself is dropped.
Result<void> ExecText(mysql::Conn& conn, std::string_view statement) {
  auto r = conn.Exec(statement);
  if (!r) return r.error();
  return Ok();
}

// Fails when vk_users of `database_name` holds a row, or when that cannot be told.
Result<void> RefuseWhenUsersExist(mysql::Conn& conn, std::string_view database_name) {
  // A missing vk_users counts as nothing to protect, while a failed existence check refuses the
  // reset.
  auto exists = mysqlTableExists(conn, database_name, "vk_users");
  if (!exists) return exists.error();
  if (!*exists) return Ok();
  // The table is qualified with the quoted database name, so the answer does not depend on the
  // connection's current database; LIMIT 1 is used because only whether a row exists matters.
  auto rows = conn.Query("SELECT 1 FROM " + QuoteName(database_name) + ".vk_users LIMIT 1");
  if (!rows) return rows.error();
  if (!rows->rows.empty()) {
    return Errorf(
        "refusing to reset database %s: vk_users already holds user accounts (the system "
        "is installed)",
        database_name);
  }
  return Ok();
}

// The enumerators' order is the run order: RunScript indexes classes[] by these values and walks
// them from 0 to 3, so reordering them changes the order statements run in.
enum class StatementClass { kCreateTable, kCreateIndex, kOther, kInsert };

// Matches prefixes on the trimmed, lowercased text, so "CREATE TABLE IF NOT EXISTS" is still
// kCreateTable. ALTER, DROP and SET fall to kOther. A double blank after CREATE would also land in
// kOther, but the splitter's statements have their blanks squeezed.
StatementClass Classify(const std::string& statement) {
  std::string lower = platform::ToLowerASCII(platform::TrimSpace(statement));
  if (platform::HasPrefix(lower, "create table")) return StatementClass::kCreateTable;
  if (platform::HasPrefix(lower, "create index") ||
      platform::HasPrefix(lower, "create unique index")) {
    return StatementClass::kCreateIndex;
  }
  if (platform::HasPrefix(lower, "insert")) return StatementClass::kInsert;
  return StatementClass::kOther;
}

// Finishes one statement of the splitter: trimmed, line breaks to blanks, blanks squeezed.
std::string FinishStatement(std::string_view buf) {
  // Example: "  CREATE TABLE\r\n  t (a int)  " becomes "CREATE TABLE t (a int)". Only spaces are
  // squeezed; tabs stay as they are.
  std::string s = Trimmed(buf);
  if (s.empty()) return s;
  s = platform::ReplaceAll(s, "\r\n", " ");
  s = platform::ReplaceAll(s, "\n", " ");
  s = platform::ReplaceAll(s, "\r", " ");
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(ch);
  }
  return Trimmed(out);
}

// Strips any run of back quotes, single quotes and double quotes from both ends.
std::string TrimQuotes(std::string_view s) { return std::string(platform::Trim(s, "`'\"")); }

// The statement run proper, after the type check and the refusal; records go to `records`.
Result<void> RunScript(mysql::Conn& conn, std::string_view database_name,
                       const std::vector<std::string>& statements,
                       std::vector<std::string>* records) {
  // Four buckets, one for each StatementClass value; blank statements and those starting with a
  // comment mark are skipped.
  std::vector<std::string> classes[4];
  for (size_t i = 0; i < statements.size(); ++i) {
    std::string s = Trimmed(statements[i]);
    if (s.empty() || platform::HasPrefix(s, "--") || platform::HasPrefix(s, "/*")) continue;
    StatementClass c = Classify(s);
    if (c == StatementClass::kCreateTable) {
      std::string name = extractTableNameFromCreateTable(s);
      if (!name.empty()) Logf("识别到CREATE TABLE语句 [%d]: %s", i + 1, name);
    }
    classes[static_cast<int>(c)].push_back(std::move(s));
  }
  Logf("MySQL SQL语句排序完成: CREATE TABLE=%d, CREATE INDEX=%d, 其他=%d, INSERT=%d",
       classes[0].size(), classes[1].size(), classes[2].size(), classes[3].size());

  // Failing to turn the checks off is only logged, and the import goes on.
  if (auto r = ExecText(conn, "SET FOREIGN_KEY_CHECKS=0"); !r) {
    Logf("Warning: SET FOREIGN_KEY_CHECKS=0 failed: %v", r.error().message());
  } else {
    Logf("MySQL foreign key checks disabled for import");
  }
  // Turns the checks back on whenever RunScript returns, failures included, because the setting
  // stays on the session of the pinned connection.
  ScopeGuard restore([&conn] {
    if (auto r = ExecText(conn, "SET FOREIGN_KEY_CHECKS=1"); !r) {
      Logf("Warning: SET FOREIGN_KEY_CHECKS=1 failed: %v", r.error().message());
    }
  });

  // records must be non-null; initDatabaseWithRecords passes its emplaced vector.
  auto add = [records](std::string record) { records->push_back(std::move(record)); };
  // n counts across all buckets in run order, so the [n] numbers follow the sorted order and not
  // the file's: with an INSERT first in the file and a CREATE TABLE second, the CREATE TABLE is
  // [1].
  int n = 0;
  for (int c = 0; c < 4; ++c) {
    const auto cls = static_cast<StatementClass>(c);
    for (const std::string& s : classes[c]) {
      ++n;
      const std::string shown = Display(s);
      std::string table;
      if (cls == StatementClass::kCreateTable) table = extractTableNameFromCreateTable(s);
      if (cls == StatementClass::kCreateIndex) table = extractTableNameFromIndex(s);

      // Before a CREATE TABLE runs, a table of that name already in database_name is dropped. A
      // failed drop is only recorded with ⚠, and a failed existence check is only logged.
      if (cls == StatementClass::kCreateTable && !table.empty()) {
        auto exists = mysqlTableExists(conn, database_name, table);
        if (!exists) {
          Logf("Table %s existence check failed: %v", table, exists.error().message());
        } else if (*exists) {
          Logf("Table %s already exists, dropping...", table);
          if (auto r = ExecText(conn, "DROP TABLE IF EXISTS " + QuoteName(table)); !r) {
            Logf("Failed to drop table %s: %v", table, r.error().message());
            add(platform::Sprintf("[%d] ⚠ Drop table failed: %s (error: %v)", n, table,
                                  r.error().message()));
          } else {
            Logf("Dropped table: %s", table);
            add(platform::Sprintf("[%d] ✓ Dropped table: %s", n, table));
          }
        }
      }

      Logf("开始执行SQL语句 [%d]...", n);
      // A failed statement is judged by substrings of its lowercased error text.
      if (auto r = ExecText(conn, s); !r) {
        const std::string text = r.error().message();
        const std::string lower = platform::ToLower(text);
        auto has = [&lower](std::string_view w) { return platform::Contains(lower, w); };
        auto failed = [&] {
          Logf("========== SQL statement [%d] failed ==========", n);
          Logf("Error: %v", text);
          Logf("SQL: %s", s);
          add(platform::Sprintf("[%d] ✗ Failed: %s (error: %v)", n, shown, text));
        };
        // These texts count as success for every class, so a duplicate-key INSERT error is
        // recorded as "Already exists" and the run goes on.
        if (has("already exists") || has("duplicate") || (has("table") && has("exists"))) {
          add(platform::Sprintf("[%d] ✓ Already exists: %s", n, shown));
          continue;
        }
        if (has("index") && has("exists")) {
          add(platform::Sprintf("[%d] ✓ Index already exists: %s", n, shown));
          continue;
        }
        // A CREATE TABLE failure always aborts. A CREATE INDEX failure is tolerated only when it
        // mentions a foreign key. An INSERT foreign key failure aborts with a hint, and other
        // INSERT failures fall through to the general abort.
        switch (cls) {
          case StatementClass::kCreateTable:
            failed();
            return Errorf("create table failed [%d]: %v\nSQL: %s", n, text, shown);
          case StatementClass::kCreateIndex:
            Logf("Warning: CREATE INDEX [%d] failed: %v", n, text);
            Logf("SQL: %s", s);
            if (has("foreign key")) {
              add(platform::Sprintf("[%d] ⚠ Index creation failed (foreign key): %s (error: %v)", n,
                                    shown, text));
              continue;
            }
            add(platform::Sprintf("[%d] ✗ Failed: %s (error: %v)", n, shown, text));
            return Errorf("create index failed [%d]: %v\nSQL: %s", n, text, shown);
          case StatementClass::kInsert:
            if (has("foreign key")) {
              Logf("Warning: INSERT [%d] foreign key failed: %v", n, text);
              Logf("SQL: %s", s);
              add(platform::Sprintf("[%d] ✗ Failed (foreign key): %s (error: %v)", n, shown, text));
              return Errorf(
                  "INSERT failed (foreign key) [%d]: %v\nSQL: %s\nEnsure referenced tables "
                  "and indexes are created first",
                  n, text, shown);
            }
            [[fallthrough]];
          case StatementClass::kOther:
            failed();
            return Errorf("SQL execution failed [%d]: %v\nSQL: %s", n, text, shown);
        }
      }

      // A CREATE TABLE that succeeded is checked again in information_schema, and a missing table
      // or a failed check aborts the run. "<nil>" is the reason when the lookup worked but found
      // no table.
      if (cls == StatementClass::kCreateTable && !table.empty()) {
        std::string record = platform::Sprintf("[%d] ✓ OK: CREATE TABLE %s", n, table);
        Logf("SQL record: %s", record);
        add(std::move(record));
        auto exists = mysqlTableExists(conn, database_name, table);
        if (!exists || !*exists) {
          const std::string why = exists ? "<nil>" : exists.error().message();
          Logf("Table %s verification failed: %v", table, why);
          add(platform::Sprintf(
              "[%d] ✗ Verification failed: table %s not found after create (error: %v)", n, table,
              why));
          return Errorf("table %s verification failed [%d]\nSQL: %s\nError: %v", table, n, shown,
                        why);
        }
        Logf("Table %s created and verified", table);
      } else if (cls == StatementClass::kCreateIndex && !table.empty()) {
        add(platform::Sprintf("[%d] ✓ OK: CREATE INDEX ON %s", n, table));
      } else {
        add(platform::Sprintf("[%d] ✓ OK: %s", n, shown));
      }
    }
  }
  return Ok();
}

}  // namespace

// Example: " MySQL " matches; "mariadb" does not.
bool isMySQLDatabase(std::string_view database_type) {
  return platform::ToLowerASCII(platform::TrimSpace(database_type)) == "mysql";
}

// A state machine over the text. Comments outside quotes are dropped, quoted text is copied as it
// is, and a ';' outside quotes ends a statement. Example: "INSERT INTO t VALUES ('a;b'); --
// x\nSELECT 1" gives "INSERT INTO t VALUES ('a;b')" and "SELECT 1".
std::vector<std::string> splitSQLStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  char quote = 0;
  bool line_comment = false;
  bool block_comment = false;
  auto finish = [&] {
    std::string s = FinishStatement(buf);
    if (!s.empty()) out.push_back(std::move(s));
    buf.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const bool has_next = i + 1 < text.size();
    const char next = has_next ? text[i + 1] : '\0';
    if (block_comment) {
      // Skips the '/' along with the '*' so the closing mark is not copied.
      if (ch == '*' && has_next && next == '/') {
        block_comment = false;
        ++i;
      }
      continue;
    }
    if (line_comment) {
      // The newline that ends the comment is consumed and is not added to the buffer.
      if (ch == '\n') line_comment = false;
      continue;
    }
    if (quote != 0) {
      buf.push_back(ch);
      // The opening quote character closes the quoted text unless a backslash comes right before
      // it. A doubled quote, as in 'it''s', closes and reopens, which keeps the text whole.
      if (ch == quote && !(i > 0 && text[i - 1] == '\\')) quote = 0;
      continue;
    }
    if (ch == '/' && has_next && next == '*') {
      block_comment = true;
      ++i;
    } else if (ch == '-' && has_next && next == '-') {
      line_comment = true;
      ++i;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      buf.push_back(ch);
    } else if (ch == ';') {
      finish();
    } else {
      buf.push_back(ch);
    }
  }
  // A last statement without a trailing ';' is still kept; empty ones are dropped by finish.
  finish();
  return out;
}

// Takes the first "table" in the text. Example: "CREATE TABLE IF NOT EXISTS `vk_users` (...)"
// leaves "IF NOT EXISTS `vk_users` (...)", then "`vk_users` (...)", and so "vk_users". 13 is the
// length of "if not exists".
std::string extractTableNameFromCreateTable(std::string_view statement) {
  std::string lower = platform::ToLowerASCII(statement);
  size_t at = lower.find("table");
  if (at == std::string::npos) return "";
  std::string rest = Trimmed(statement.substr(at + 5));
  if (platform::HasPrefix(platform::ToLowerASCII(rest), "if not exists")) {
    rest = Trimmed(std::string_view(rest).substr(13));
  }
  if (platform::HasPrefix(rest, "`")) {
    size_t end = rest.find('`', 1);
    if (end == std::string::npos) return "";
    return rest.substr(1, end - 1);
  }
  // An unquoted name ends at the first space or '(', so "CREATE TABLE t(a int)" gives "t"; with
  // neither, the rest of the text is the name.
  size_t end = rest.find_first_of(" (");
  return TrimQuotes(platform::TrimSpace(std::string_view(rest).substr(0, end)));
}

// Example: "CREATE INDEX idx ON `vk_posts` (user_id)" leaves "`vk_posts` (user_id)". Trimming
// drops only the leading back quote, the token runs to the next blank, giving "vk_posts`", and
// TrimQuotes yields "vk_posts". Without " on " the result is "".
std::string extractTableNameFromIndex(std::string_view statement) {
  std::string lower = platform::ToLowerASCII(statement);
  size_t at = lower.find(" on ");
  if (at == std::string::npos) return "";
  std::string_view rest = platform::TrimSpace(statement.substr(at + 4));
  rest = platform::Trim(rest, "`");
  rest = platform::Trim(rest, "'");
  rest = platform::Trim(rest, "\"");
  size_t b = 0;
  while (b < rest.size() && platform::IsSpace(static_cast<unsigned char>(rest[b]))) ++b;
  size_t e = b;
  while (e < rest.size() && !platform::IsSpace(static_cast<unsigned char>(rest[e]))) ++e;
  if (b == e) return "";
  return TrimQuotes(rest.substr(b, e - b));
}

Result<bool> mysqlTableExists(mysql::Conn& conn, std::string_view database_name,
                              std::string_view table_name) {
  // Blank names fail rather than query; the names are passed as parameters, not spliced into the
  // text.
  if (platform::TrimSpace(database_name).empty() || platform::TrimSpace(table_name).empty()) {
    return Errorf("database name or table name is empty");
  }
  auto rs = conn.Query(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
      {database_name, table_name});
  if (!rs) return rs.error();
  // No row counts as absent; otherwise the table exists when the count is above zero.
  if (rs->rows.empty() || rs->rows[0].empty()) return false;
  return db::schemaCount(rs->rows[0][0]) > 0;
}

Result<void> dropAllMySQLTables(mysql::Conn& conn, std::string_view database_name,
                                std::string_view prefix) {
  if (platform::TrimSpace(database_name).empty()) return Errorf("database name is empty");
  // The refusal comes before any listing, so nothing is dropped while vk_users holds a row. An
  // empty prefix would match every table.
  if (auto r = RefuseWhenUsersExist(conn, database_name); !r) return r;
  // Compared here rather than with LIKE, whose "_" is a wildcard and whose collation on
  // information_schema ignores case.
  auto rs = conn.Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
      "ORDER BY TABLE_NAME",
      {database_name});
  if (!rs) return Errorf("failed to list tables: %v", rs.error().message());
  std::vector<std::string> names;
  for (const auto& row : rs->rows) {
    if (row.empty()) continue;
    std::string name = row[0].ToText();
    if (platform::HasPrefix(name, prefix)) names.push_back(std::move(name));
  }
  // With no matching tables it returns before touching the foreign key setting.
  if (names.empty()) return Ok();

  if (auto r = ExecText(conn, "SET FOREIGN_KEY_CHECKS=0"); !r) {
    Logf("[install] warning: SET FOREIGN_KEY_CHECKS=0 failed: %v", r.error().message());
  }
  ScopeGuard restore([&conn] {
    if (auto r = ExecText(conn, "SET FOREIGN_KEY_CHECKS=1"); !r) {
      Logf("[install] warning: SET FOREIGN_KEY_CHECKS=1 failed: %v", r.error().message());
    }
  });
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // Stops at the first failed drop; tables dropped before it stay dropped.
    if (auto r = ExecText(conn, "DROP TABLE IF EXISTS " + QuoteName(name)); !r) {
      Logf("[install] failed to drop table %s: %v", name, r.error().message());
      return Errorf("failed to drop table %s: %v", name, r.error().message());
    }
    Logf("[install] dropped table: %s", name);
  }
  return Ok();
}

// records stays empty (nullopt) on every failure before splitting succeeds, and it is emplaced
// only once there are statements, so refusals and script errors carry the records made so far.
SchemaImportRun initDatabaseWithRecords(mysql::Conn& conn, std::string_view database_type,
                                        std::string_view database_name) {
  SchemaImportRun run;
  if (!isMySQLDatabase(database_type)) {
    run.error =
        Errorf("unsupported database type: %s, this system only supports MySQL", database_type);
    return run;
  }
  Logf("========== 开始读取SQL文件 ==========");
  Logf("SQL文件路径: %s", kSchemaPath);
  if (!platform::fs::Exists(kSchemaPath)) {
    Logf("SQL file not found: %s", kSchemaPath);
    run.error = Errorf("SQL file not found (%s)", kSchemaPath);
    return run;
  }
  auto text = platform::fs::ReadFile(kSchemaPath);
  if (!text) {
    Logf("Failed to read SQL file: %v", text.error().message());
    run.error = Errorf("failed to read SQL script (%s): %v", kSchemaPath, text.error().message());
    return run;
  }
  Logf("SQL文件读取成功，文件大小: %d 字节", text->size());
  Logf("SQL内容长度: %d 字符", text->size());
  std::vector<std::string> statements = splitSQLStatements(*text);
  Logf("SQL文件分割完成，共识别到 %d 条SQL语句", statements.size());
  if (statements.empty()) {
    Logf("Warning: no SQL statements found");
    run.error = Errorf("SQL file is empty or invalid (%s)", kSchemaPath);
    return run;
  }

  run.records.emplace();
  // The script's CREATE TABLE statements drop what they create first.
  if (auto r = RefuseWhenUsersExist(conn, database_name); !r) {
    run.error = r.error();
    return run;
  }
  if (auto r = RunScript(conn, database_name, statements, &*run.records); !r) {
    run.error = r.error();
    return run;
  }
  Logf("========== SQL执行完成 ==========");
  Logf("数据库类型: MySQL");
  Logf("SQL执行记录总数: %d", run.records->size());
  return run;
}

SchemaImportResult ImportSchema(db::Database& db, const std::string& database_name) {
  SchemaImportResult result;
  auto fail_reset = [&result](Error err) {
    result.failure = SchemaImportResult::Failure::kReset;
    result.records.emplace();
    result.error = std::move(err);
    return result;
  };
  // Every failure before the script runs is reported as kReset with an empty records list.
  auto pool = db.GetDB();
  if (pool == nullptr) return fail_reset(Errorf("no database connection"));
  // One connection for reset and script: the foreign-key switch is session state.
  auto conn = pool->Pin();
  if (!conn) return fail_reset(conn.error());

  Logf("Checking existing MySQL tables in database: %s", database_name);
  // Only tables whose names start with "vk_", compared byte for byte, are dropped.
  if (auto r = dropAllMySQLTables(*conn, database_name, "vk_"); !r) return fail_reset(r.error());

  Logf("========== Database initialization started ==========");
  Logf("Database type: MySQL");
  // The type is passed as "mysql", so the type check always passes here. A failed run becomes
  // kImport, and its records and error are moved into the result as they are.
  SchemaImportRun run = initDatabaseWithRecords(*conn, "mysql", database_name);
  const size_t count = run.records ? run.records->size() : 0;
  Logf("Database initialization done, SQL records: %d", count);
  if (!run.ok()) {
    Logf("Database initialization failed: %v", run.error->message());
    Logf("SQL records executed: %d", count);
    result.failure = SchemaImportResult::Failure::kImport;
  }
  result.records = std::move(run.records);
  result.error = std::move(run.error);
  return result;
}

}  // namespace vorkel::web::install
