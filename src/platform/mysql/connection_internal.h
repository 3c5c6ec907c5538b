// One Connector/C connection and the two ways of running a statement on it. For the pool
// and its tests only; keeps mysql.h out of every header.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/value.h"

struct st_mysql;

namespace vorkel::platform::mysql::detail {

struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes the connection

  st_mysql* mysql = nullptr;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point returned;  // when it last became idle
  bool bad = false;                                // a client-side error left it unusable
};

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
