// One Connector/C connection and the two ways of running a statement on it. For the pool
// and its tests only; keeps mysql.h out of every header.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/value.h"

struct st_mysql;
struct st_mysql_stmt;

namespace vorkel::platform::mysql::detail {

// Most prepared statements a connection keeps. The server caps them process-wide
// (max_prepared_stmt_count), so the pool's connections together must stay well below it.
inline constexpr size_t kMaxCachedStatements = 64;

// A prepared statement kept for its SQL text.
struct CachedStatement {
  std::string sql;
  st_mysql_stmt* stmt = nullptr;
};

struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes its statements, then the connection

  st_mysql* mysql = nullptr;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point returned;  // when it last became idle
  bool bad = false;                                // a client-side error left it unusable

  // The statement cache, most recently used first; the index keys view the list's strings,
  // which stay put while their node lives.
  std::list<CachedStatement> statements;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> statement_index;
  int64_t prepared = 0;  // statements prepared on this connection so far
};

// Closes every cached statement of `c` (their server-side handles go with them).
void DropStatements(Connection& c);

// Makes a connection with the pool's settings (see pool.h).
Result<std::unique_ptr<Connection>> Connect(const Options& options);

// False when the server has closed the connection or sent something unasked; checked
// without blocking before an idle connection is reused.
bool LooksAlive(const Connection& c);

// The connection's last error as "Error 1146 (42S02): message"; a client-side error
// (lost connection and the like) also marks the connection bad.
Error ConnectionError(Connection& c);

Result<void> PingConnection(Connection& c);

// Text protocol when `args` is empty, a prepared statement otherwise.
Result<ResultSet> RunQuery(Connection& c, std::string_view statement, const Args& args);
Result<ExecResult> RunExec(Connection& c, std::string_view statement, const Args& args);

// Prepared-statement halves of the above.
Result<ResultSet> RunPreparedQuery(Connection& c, std::string_view statement, const Args& args);
Result<ExecResult> RunPreparedExec(Connection& c, std::string_view statement, const Args& args);

}  // namespace vorkel::platform::mysql::detail
