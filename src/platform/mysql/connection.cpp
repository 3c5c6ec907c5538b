// Connecting, the text protocol and the conversion of text-protocol values.
#include <mysql.h>
#include <poll.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/mysql/connection_internal.h"
#include "platform/mysql/convert_internal.h"

namespace vorkel::platform::mysql::detail {

namespace {

// call_once makes the first Connect on any thread initialize the library exactly once, before
// mysql_init runs.
void LibraryInit() {
  // mysql_library_init is not thread-safe; mysql_init would call it on first use.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Accepts 1 to 5 decimal digits with a value from 1 to 65535. Five digits cap n at 99999, so it
// cannot overflow. "", "0", "+80" and "65536" fail.
Result<unsigned int> ParsePort(const std::string& port) {
  if (port.empty() || port.size() > 5) return Errorf("mysql: invalid port %q", port);
  unsigned int n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return Errorf("mysql: invalid port %q", port);
    n = n * 10 + static_cast<unsigned int>(ch - '0');
  }
  if (n == 0 || n > 65535) return Errorf("mysql: invalid port %q", port);
  return n;
}

// The text protocol sends every value as text, and the column's class picks the conversion. The
// copy gives strto* a terminated string, and malformed digits read as 0.
Value FromText(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  std::string s(data, len);
  switch (ClassifyColumn(f.type, (f.flags & UNSIGNED_FLAG) != 0, f.charsetnr)) {
    case ColumnClass::kNull:
      return Value();
    case ColumnClass::kInt:
      return Value(static_cast<int64_t>(strtoll(s.c_str(), nullptr, 10)));
    case ColumnClass::kUint64:
      return Value(static_cast<uint64_t>(strtoull(s.c_str(), nullptr, 10)));
    case ColumnClass::kFloat32:
      return Value(strtof(s.c_str(), nullptr));
    case ColumnClass::kFloat64:
      return Value(strtod(s.c_str(), nullptr));
    case ColumnClass::kDateTime:
      return Value(ParseDateTimeText(s));
    case ColumnClass::kBytes:
      return Value::Bytes(std::move(s));
    case ColumnClass::kText:
      return Value(std::move(s));
  }
  // Reached only for a ColumnClass value outside the listed cases.
  return Value(std::move(s));
}

// Reads and drops a result set the caller does not want.
void DiscardResult(MYSQL* m) {
  // No fields means the statement made no result set. Otherwise the rows must be read and freed
  // before the connection takes another command.
  if (mysql_field_count(m) == 0) return;
  if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
}

}  // namespace

// Statements are closed first because their handles belong to this connection.
Connection::~Connection() {
  DropStatements(*this);
  if (mysql != nullptr) mysql_close(mysql);
}

void DropStatements(Connection& c) {
  c.statement_index.clear();
  // The index is cleared before the list, since its keys view the list's strings.
  for (CachedStatement& s : c.statements) mysql_stmt_close(s.stmt);
  c.statements.clear();
}

Error ConnectionError(Connection& c) {
  // The error is read first, before any other call can replace it. Client-side codes mark the
  // connection bad, so Pool::Release closes it instead of keeping it.
  unsigned int code = mysql_errno(c.mysql);
  if (IsClientErrorCode(code)) c.bad = true;
  return FormatServerError(code, mysql_sqlstate(c.mysql), mysql_error(c.mysql));
}

Result<std::unique_ptr<Connection>> Connect(const Options& options) {
  auto port = ParsePort(options.port);
  if (!port) return port.error();
  LibraryInit();
  auto c = std::make_unique<Connection>();
  c->mysql = mysql_init(nullptr);
  if (c->mysql == nullptr) return Errorf("mysql: out of memory");

  // Milliseconds round up to whole seconds: 1500 ms gives 2 s and 1 ms gives 1 s. Zero or negative
  // values fall back to 5 s, and to 30 s for reads and writes.
  auto timeout_ms = options.connect_timeout.count();
  unsigned int timeout_s =
      timeout_ms <= 0 ? 5 : static_cast<unsigned int>((timeout_ms + 999) / 1000);
  // Without them a server that stops answering holds the caller as long as it is stopped.
  auto io_ms = options.io_timeout.count();
  unsigned int io_s = io_ms <= 0 ? 30 : static_cast<unsigned int>((io_ms + 999) / 1000);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // Connector/C allows LOAD DATA LOCAL by default, which lets a server read any file this
  // process can read.
  unsigned int local_infile = 0;
  // Any failing option gives the same error. On every early return, c's destructor closes the
  // half-made handle.
  if (mysql_options(c->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s) != 0 ||
      mysql_options(c->mysql, MYSQL_OPT_READ_TIMEOUT, &io_s) != 0 ||
      mysql_options(c->mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_s) != 0 ||
      mysql_options(c->mysql, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_options(c->mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile) != 0 ||
      mysql_options(c->mysql, MYSQL_SET_CHARSET_NAME, options.charset.c_str()) != 0) {
    return Errorf("mysql: setting connection options failed");
  }
  // An empty name passes nullptr, so the session starts with no default database.
  const char* db = options.database.empty() ? nullptr : options.database.c_str();
  if (mysql_real_connect(c->mysql, options.host.c_str(), options.user.c_str(),
                         options.password.c_str(), db, *port, nullptr, 0) == nullptr) {
    return ConnectionError(*c);
  }
  // Both names were checked to be plain identifiers when the pool was opened.
  std::string names = "SET NAMES " + options.charset + " COLLATE " + options.collation;
  // Sets the session's character set and collation once, after connecting. If it fails, the
  // connection is closed with c.
  if (mysql_real_query(c->mysql, names.data(), names.size()) != 0) return ConnectionError(*c);
  // Set only on success; Pool compares it against max_lifetime.
  c->created = std::chrono::steady_clock::now();
  return c;
}

bool LooksAlive(const Connection& c) {
  if (c.mysql == nullptr || c.bad) return false;
  struct pollfd p {};
  // A handle with no socket reads as dead.
  p.fd = static_cast<int>(mysql_get_socket(c.mysql));
  if (p.fd < 0) return false;
  p.events = POLLIN;
  // Between statements the server sends nothing; readable means closed or broken.
  int n = poll(&p, 1, 0);
  // A zero timeout keeps poll from blocking. n > 0 (data or hang-up) and n < 0 (poll error) both
  // count as not alive.
  return n == 0;
}

Result<void> PingConnection(Connection& c) {
  if (mysql_ping(c.mysql) != 0) return ConnectionError(c);
  return Ok();
}

Result<ResultSet> RunQuery(Connection& c, std::string_view statement, const Args& args) {
  // Any argument sends the statement through the prepared-statement path instead.
  if (!args.empty()) return RunPreparedQuery(c, statement, args);
  if (mysql_real_query(c.mysql, statement.data(), statement.size()) != 0) {
    return ConnectionError(c);
  }
  // The whole result set is buffered. A nullptr with no fields means a statement like UPDATE,
  // which gives an empty ResultSet. A nullptr with fields is a failure.
  MYSQL_RES* res = mysql_store_result(c.mysql);
  if (res == nullptr) {
    if (mysql_field_count(c.mysql) == 0) return ResultSet{};
    return ConnectionError(c);
  }
  ResultSet out;
  unsigned int n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  out.columns.reserve(n);
  for (unsigned int i = 0; i < n; ++i)
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
  out.rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    Row r;
    r.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      // SQL NULL comes as a nullptr cell and becomes a null Value, whatever the column type.
      r.push_back(row[i] == nullptr ? Value() : FromText(fields[i], row[i], lengths[i]));
    }
    out.rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return out;
}

Result<ExecResult> RunExec(Connection& c, std::string_view statement, const Args& args) {
  // The statement's result set, if any, is dropped so the connection is ready for the next
  // command. The counts then describe this statement.
  if (!args.empty()) return RunPreparedExec(c, statement, args);
  if (mysql_real_query(c.mysql, statement.data(), statement.size()) != 0) {
    return ConnectionError(c);
  }
  DiscardResult(c.mysql);
  ExecResult r;
  r.affected_rows = static_cast<int64_t>(mysql_affected_rows(c.mysql));
  r.last_insert_id = static_cast<int64_t>(mysql_insert_id(c.mysql));
  return r;
}

}  // namespace vorkel::platform::mysql::detail
