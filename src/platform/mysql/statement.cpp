// Server-side prepared statements, prepared once per connection and kept by SQL text: bind
// the arguments, execute, read the binary rows.
#include <mysql.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mysql/connection_internal.h"
#include "platform/mysql/convert_internal.h"

namespace vorkel::platform::mysql::detail {

namespace {

// Largest uint64 that still fits in int64; ColumnValue compares unsigned BIGINT results against it
// to choose between an int64 and its decimal text.
constexpr uint64_t kInt64Max = 9223372036854775807ULL;
// Smallest string column buffer, so a column whose max_length is 0 or small still gets 64 bytes to
// fetch into.
constexpr unsigned long kMinStringBuffer = 64;

// Server errors that mean a cached statement is gone or stale and nothing ran: prepare it
// again and run it once more.
bool IsStaleStatement(unsigned int code) {
  // Execute retries on these codes at most once per call.
  return code == 1243 /* ER_UNKNOWN_STMT_HANDLER */ || code == 1615 /* ER_NEED_REPREPARE */;
}
// This is the only prepare failure that makes PrepareNew empty the connection's cache and try
// again.
constexpr unsigned int kTooManyStatements = 1461;  // ER_MAX_PREPARED_STMT_COUNT_REACHED

// A statement of the connection's cache (prepared and added on first use), with its result
// released on every way out; a statement that could not be cached is closed.
class Statement {
 public:
  explicit Statement(Connection& c) : c_(c) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // A cached handle stays in the connection's list for later calls, so only its pending result is
  // freed. A handle that never reached the cache, such as one whose prepare failed, is closed here
  // because nothing else holds it.
  ~Statement() {
    if (meta_ != nullptr) mysql_free_result(meta_);
    if (st_ == nullptr) return;
    if (cached_) {
      mysql_stmt_free_result(st_);  // keeps the statement, drops rows nobody reads
    } else {
      mysql_stmt_close(st_);
    }
  }

  MYSQL_STMT* get() { return st_; }
  MYSQL_RES* meta() const { return meta_; }

  // Builds the error from the handle's last code, SQLSTATE and message. A null handle only arises
  // when mysql_stmt_init failed. A client-side code sets the connection's bad flag.
  Error StatementError() {
    if (st_ == nullptr) return Errorf("mysql: out of memory");
    unsigned int code = mysql_stmt_errno(st_);
    if (IsClientErrorCode(code)) c_.bad = true;
    return FormatServerError(code, mysql_stmt_sqlstate(st_), mysql_stmt_error(st_));
  }

  // Prepares (or takes from the cache), binds and executes; afterwards meta() holds the
  // result columns, if any.
  Result<void> Execute(std::string_view statement, const Args& args);

 private:
  Result<void> Prepare(std::string_view statement);
  Result<void> PrepareNew(std::string_view statement);
  void Evict();
  Result<void> BindAndRun(const Args& args);

  Connection& c_;
  // Either borrowed from the connection's cache (cached_ true) or held only by this object because
  // it never entered the cache.
  MYSQL_STMT* st_ = nullptr;
  bool cached_ = false;
  // Column metadata of the last execute; null for statements without a result set. The destructor
  // frees it.
  MYSQL_RES* meta_ = nullptr;
};

// Storage the argument binds point into; sized once, so the pointers stay valid.
struct ParamBuf {
  long long i = 0;
  unsigned long long u = 0;
  float f = 0;
  double d = 0;
  signed char tiny = 0;
  MYSQL_TIME t{};
  // Byte length for text and bytes binds; the library reads it through MYSQL_BIND::length.
  unsigned long length = 0;
};

// Scalars are copied into the matching ParamBuf slot and the bind points at that slot. Text and
// bytes point straight into the Value's own string, so the Value must stay alive until
// mysql_stmt_execute returns. The bind is zeroed first so fields not set here, such as
// is_unsigned, read as 0.
void BindParam(const Value& v, ParamBuf& buf, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  switch (v.kind()) {
    case Value::Kind::kNull:
      b.buffer_type = MYSQL_TYPE_NULL;
      break;
    case Value::Kind::kBool:
      // Bools go as a one-byte TINYINT holding 1 or 0.
      buf.tiny = v.boolean() ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &buf.tiny;
      break;
    case Value::Kind::kInt64:
      buf.i = v.int64();
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &buf.i;
      break;
    case Value::Kind::kUint64:
      buf.u = v.uint64();
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &buf.u;
      // Same 8-byte LONGLONG as int64; the unsigned flag lets values above INT64_MAX reach the
      // server intact.
      b.is_unsigned = 1;
      break;
    case Value::Kind::kFloat32:
      buf.f = v.float32();
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &buf.f;
      break;
    case Value::Kind::kFloat64:
      buf.d = v.float64();
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &buf.d;
      break;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      buf.length = static_cast<unsigned long>(v.text().size());
      // Text goes as STRING and bytes as BLOB, so character data and binary data keep apart.
      b.buffer_type = v.kind() == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(v.text().data());
      b.buffer_length = buf.length;
      b.length = &buf.length;
      break;
    case Value::Kind::kDateTime: {
      const DateTime& d = v.datetime();
      buf.t.year = static_cast<unsigned int>(d.year);
      buf.t.month = static_cast<unsigned int>(d.month);
      buf.t.day = static_cast<unsigned int>(d.day);
      buf.t.hour = static_cast<unsigned int>(d.hour);
      buf.t.minute = static_cast<unsigned int>(d.minute);
      buf.t.second = static_cast<unsigned int>(d.second);
      // Microseconds go in second_part; time_type marks a full date and time rather than a date
      // alone.
      buf.t.second_part = static_cast<unsigned long>(d.microsecond);
      buf.t.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &buf.t;
      break;
    }
  }
}

// On a hit the entry is spliced to the list front, keeping the list most recently used first so
// PrepareNew evicts from the back; splice moves the node without invalidating the iterator the
// index holds. A miss prepares a new statement.
Result<void> Statement::Prepare(std::string_view statement) {
  auto it = c_.statement_index.find(statement);
  if (it == c_.statement_index.end()) return PrepareNew(statement);
  c_.statements.splice(c_.statements.begin(), c_.statements, it->second);
  st_ = it->second->stmt;
  cached_ = true;
  return Ok();
}

Result<void> Statement::PrepareNew(std::string_view statement) {
  for (int attempt = 0;; ++attempt) {
    st_ = mysql_stmt_init(c_.mysql);
    if (st_ == nullptr) return StatementError();
    // Makes the library record each column's max_length when the result is stored; BindColumn
    // sizes string buffers from it.
    my_bool update_max = 1;
    mysql_stmt_attr_set(st_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_prepare(st_, statement.data(), statement.size()) == 0) break;
    // The server's statement limit is shared by every client: give this connection's back
    // and try once more.
    if (attempt > 0 || mysql_stmt_errno(st_) != kTooManyStatements || c_.statements.empty()) {
      // A failed handle stays in st_ with cached_ false, so the destructor closes it. With an
      // empty cache there is nothing to give back, so no retry is made.
      return StatementError();
    }
    // The loop then runs with attempt 1, so any second failure returns its error.
    mysql_stmt_close(st_);
    st_ = nullptr;
    DropStatements(c_);
  }
  ++c_.prepared;
  // At the limit the least recently used entry at the back goes: its index entry is erased while
  // `last` still refers to a live node, then the server statement is closed and the node popped.
  if (c_.statements.size() >= kMaxCachedStatements) {
    CachedStatement& last = c_.statements.back();
    c_.statement_index.erase(last.sql);
    mysql_stmt_close(last.stmt);
    c_.statements.pop_back();
  }
  // The index entry is built from the SQL copy held in the list node.
  c_.statements.push_front(CachedStatement{std::string(statement), st_});
  c_.statement_index.emplace(c_.statements.front().sql, c_.statements.begin());
  cached_ = true;
  return Ok();
}

// Finds the handle in the list by a linear search, removes it from list and index, closes it and
// clears st_. This leaves nothing for the destructor and lets PrepareNew start afresh.
void Statement::Evict() {
  if (!cached_) return;
  for (auto it = c_.statements.begin(); it != c_.statements.end(); ++it) {
    if (it->stmt != st_) continue;
    c_.statement_index.erase(it->sql);
    c_.statements.erase(it);
    break;
  }
  mysql_stmt_close(st_);
  st_ = nullptr;
  cached_ = false;
}

// The placeholder count is checked before binding, e.g. "SELECT ? + ?" with one argument fails
// here without running anything. bufs is sized once before binding, so the pointers BindParam
// stores into it stay valid through execute.
Result<void> Statement::BindAndRun(const Args& args) {
  unsigned long want = mysql_stmt_param_count(st_);
  if (want != args.size()) {
    return Errorf("mysql: statement has %d placeholders, got %d arguments", want, args.size());
  }
  std::vector<ParamBuf> bufs(args.size());
  std::vector<MYSQL_BIND> binds(args.size());
  for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], bufs[i], binds[i]);
  // With no arguments nothing is bound.
  if (!binds.empty() && mysql_stmt_bind_param(st_, binds.data()) != 0) return StatementError();
  if (mysql_stmt_execute(st_) != 0) return StatementError();
  return Ok();
}

// When a cached statement fails with a stale code, it is evicted, prepared anew and run once more,
// and a second failure is returned as it is. After a successful run, null metadata with errno 0
// means the statement has no result set.
Result<void> Statement::Execute(std::string_view statement, const Args& args) {
  if (auto r = Prepare(statement); !r) return r;
  auto run = BindAndRun(args);
  if (!run && cached_ && IsStaleStatement(mysql_stmt_errno(st_))) {
    Evict();
    if (auto r = PrepareNew(statement); !r) return r;
    run = BindAndRun(args);
  }
  if (!run) return run;
  meta_ = mysql_stmt_result_metadata(st_);
  if (meta_ == nullptr && mysql_stmt_errno(st_) != 0) return StatementError();
  return Ok();
}

// Storage of one result column.
struct ColumnBuf {
  // Set by ClassifyColumn from the field type, unsigned flag and character set number; it picks
  // the bind type and the slot ColumnValue reads.
  ColumnClass cls = ColumnClass::kText;
  long long i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> bytes;
  unsigned long length = 0;
  // is_null, length and error are written by the library at each fetch.
  my_bool is_null = 0;
  my_bool error = 0;
};

void BindColumn(const MYSQL_FIELD& f, ColumnBuf& buf, MYSQL_BIND& b) {
  std::memset(&b, 0, sizeof b);
  buf.cls = ClassifyColumn(f.type, (f.flags & UNSIGNED_FLAG) != 0, f.charsetnr);
  b.is_null = &buf.is_null;
  b.length = &buf.length;
  b.error = &buf.error;
  switch (buf.cls) {
    case ColumnClass::kInt:
    case ColumnClass::kUint64:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &buf.i;
      // kInt and kUint64 share the 8-byte slot; for BIGINT UNSIGNED, values above INT64_MAX keep
      // their bits in buf.i.
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
      return;
    case ColumnClass::kFloat32:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &buf.f;
      return;
    case ColumnClass::kFloat64:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &buf.d;
      return;
    case ColumnClass::kDateTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &buf.t;
      return;
    case ColumnClass::kNull:
    case ColumnClass::kBytes:
    case ColumnClass::kText:
      // max_length is known after the result is stored; longer values are fetched again.
      buf.bytes.resize(f.max_length > kMinStringBuffer ? f.max_length : kMinStringBuffer);
      b.buffer_type = buf.cls == ColumnClass::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
      b.buffer = buf.bytes.data();
      b.buffer_length = static_cast<unsigned long>(buf.bytes.size());
      return;
  }
}

// Builds a Value from the slots the last fetch filled; a SQL NULL gives null whatever the class.
Value ColumnValue(const ColumnBuf& buf) {
  if (buf.is_null) return Value();
  switch (buf.cls) {
    case ColumnClass::kNull:
      return Value();
    case ColumnClass::kInt:
      return Value(static_cast<int64_t>(buf.i));
    case ColumnClass::kUint64: {
      // With arguments the value stays signed where it can and falls back to its digits.
      uint64_t u = static_cast<uint64_t>(buf.i);
      // For example, 42 becomes int64 42, while 18446744073709551615 becomes the text
      // "18446744073709551615".
      if (u <= kInt64Max) return Value(static_cast<int64_t>(u));
      return Value(std::to_string(u));
    }
    case ColumnClass::kFloat32:
      return Value(buf.f);
    case ColumnClass::kFloat64:
      return Value(buf.d);
    case ColumnClass::kDateTime: {
      DateTime d;
      d.year = static_cast<int>(buf.t.year);
      d.month = static_cast<int>(buf.t.month);
      d.day = static_cast<int>(buf.t.day);
      d.hour = static_cast<int>(buf.t.hour);
      d.minute = static_cast<int>(buf.t.minute);
      d.second = static_cast<int>(buf.t.second);
      d.microsecond = static_cast<int>(buf.t.second_part);
      return Value(d);
    }
    case ColumnClass::kBytes:
      // Only the first `length` bytes are valid. RunPreparedQuery fetches values longer than the
      // buffer again before they would reach here.
      return Value::Bytes(std::string(buf.bytes.data(), buf.length));
    case ColumnClass::kText:
      return Value(std::string(buf.bytes.data(), buf.length));
  }
  return Value();
}

}  // namespace

// Executes, buffers the whole result on the client, binds one ColumnBuf per column and copies
// every row into the ResultSet. A statement without a result set gives an empty ResultSet. On an
// early error return, Statement's destructor frees the pending result.
Result<ResultSet> RunPreparedQuery(Connection& c, std::string_view statement, const Args& args) {
  Statement st(c);
  if (auto r = st.Execute(statement, args); !r) return r.error();
  if (st.meta() == nullptr) return ResultSet{};

  // Storing first fills max_length, which was requested at prepare time; BindColumn needs it
  // before sizing buffers.
  if (mysql_stmt_store_result(st.get()) != 0) return st.StatementError();

  unsigned int n = mysql_num_fields(st.meta());
  MYSQL_FIELD* fields = mysql_fetch_fields(st.meta());
  ResultSet out;
  std::vector<ColumnBuf> bufs(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned int i = 0; i < n; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    BindColumn(fields[i], bufs[i], binds[i]);
  }
  if (n > 0 && mysql_stmt_bind_result(st.get(), binds.data()) != 0) return st.StatementError();

  while (true) {
    int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED falls through, so the oversized strings below can
    // be fetched again.
    if (rc == 1) return st.StatementError();
    Row row;
    row.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      ColumnBuf& buf = bufs[i];
      bool stringish = buf.cls == ColumnClass::kText || buf.cls == ColumnClass::kBytes;
      // The library reports the full length even when it copied only buffer_length bytes. For
      // example, a 100-byte value in a 64-byte buffer reports length 100.
      if (stringish && !buf.is_null && buf.length > binds[i].buffer_length) {
        // The library keeps its own copy of the binds, so the bound buffer stays as it is
        // and the whole value is read once more into a buffer of its size.
        std::vector<char> whole(buf.length);
        MYSQL_BIND once = binds[i];
        once.buffer = whole.data();
        once.buffer_length = buf.length;
        // Offset 0 reads the column from its first byte.
        if (mysql_stmt_fetch_column(st.get(), &once, i, 0) != 0) return st.StatementError();
        std::string s(whole.data(), whole.size());
        row.push_back(buf.cls == ColumnClass::kBytes ? Value::Bytes(std::move(s))
                                                     : Value(std::move(s)));
        continue;
      }
      row.push_back(ColumnValue(buf));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Uses the same execute path as RunPreparedQuery. A result set, if any, is stored so its rows are
// read off the connection, and the destructor then drops it.
Result<ExecResult> RunPreparedExec(Connection& c, std::string_view statement, const Args& args) {
  Statement st(c);
  if (auto r = st.Execute(statement, args); !r) return r.error();
  if (st.meta() != nullptr && mysql_stmt_store_result(st.get()) != 0) {
    return st.StatementError();
  }
  ExecResult r;
  r.affected_rows = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
  r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st.get()));
  return r;
}

}  // namespace vorkel::platform::mysql::detail
