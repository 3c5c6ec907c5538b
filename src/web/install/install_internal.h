// Internals shared by the installer's source files and their tests: the reply writer, the
// installer's database check and the JSON-only rule of the changing endpoints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::config {
struct Config;
}  // namespace vorkel::config

namespace vorkel::db {
class Database;
}  // namespace vorkel::db

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web::install::install_detail {

inline constexpr std::string_view kJSON = "application/json";
inline constexpr std::string_view kJSONUTF8 = "application/json; charset=utf-8";
inline constexpr char kConfigPath[] = "config.json";

// The page with its four markers filled: the bundle of `lang`, the "en" bundle, the list of
// install languages behind every list marker, and `lang` as a JSON string.
std::string FillInstallPage(std::string page, std::string_view lang);


// `v` with the members of every object in it sorted by key bytes, as maps are written.
platform::json::Value Sorted(platform::json::Value v);

// Writes `body` (keys sorted, escaped, one line and a line feed) with `content_type`.
void WriteInstallJSON(platform::http::ResponseWriter& w, int status,
                      const platform::json::Value& body, std::string_view content_type = kJSON);

// {"success": false, "message": message[, "error": error]} as an object to add to.
platform::json::Value Failure(std::string_view message,
                              const std::optional<std::string>& error = std::nullopt);

// Which endpoint's texts the database check answers with.
enum class Wording { kCheckConfig, kImportInstall };

// The outcome of the installer's database check: the connection (closed by the destructor)
// and the database name settled, or the failure reply to send.
class DBCheck {
 public:
  DBCheck() = default;
  DBCheck(DBCheck&&) = default;
  DBCheck& operator=(DBCheck&&) = default;
  DBCheck(const DBCheck&) = delete;
  DBCheck& operator=(const DBCheck&) = delete;
  ~DBCheck();

  bool ok() const { return db != nullptr; }

  std::shared_ptr<db::Database> db;
  std::string database_name;
  // Set when !ok(): {"success": false, "message", ["error"], ["config_missing"]}.
  platform::json::Value failure;
};

// Reads config.json of the project root without the load-time defaults, fills the check's
// own defaults in that copy and opens the installer's own connection.
DBCheck RunInstallDBCheck(Wording wording);

// True when the body is declared as JSON: the media type of Content-Type, ignoring case and
// parameters, is "application/json". Browsers cannot send that cross-site without asking.
bool IsJSONBody(const platform::http::Request& r);

// The refusal of a body that is not declared as JSON, sent with status 415:
// {"success": false, "message": "Content-Type must be application/json"}.
inline constexpr int kNonJSONStatus = 415;
platform::json::Value NonJSONBodyReply();

// The random source of generateRandomString: `n` random bytes. An empty one restores the
// operating system's source. Tests only.
using RandomSource = std::function<platform::Result<std::string>(size_t n)>;
void SetRandomSourceForTest(RandomSource source);

}  // namespace vorkel::web::install::install_detail
