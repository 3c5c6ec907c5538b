// The installer's reply writer, its database check and the two endpoints built on the check
// alone: check-config and the schema import.
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
// The check decodes config.json exactly as written, without the defaults and side effects
// of LoadConfig; the config module's decoder is the one that knows the file's types.
#include "config/config_internal.h"
#include "db/database.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/install/install.h"
#include "web/install/install_internal.h"
#include "web/install/install_mysql.h"

namespace vorkel::web::install {

namespace install_detail {

using platform::json::Value;

// Rebuilds the value recursively. Objects get each member's value sorted and then their keys
// sorted, arrays keep their order with each item sorted inside, and scalars come back unchanged.
// Example: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Value Sorted(Value v) {
  if (v.is_object()) {
    Value out = Value::Object();
    for (const platform::json::Member& m : v.members()) out.Set(m.key, Sorted(m.value));
    out.SortKeys();
    return out;
  }
  if (v.is_array()) {
    Value out = Value::Array();
    for (const Value& item : v.items()) out.Append(Sorted(item));
    return out;
  }
  return v;
}

void WriteInstallJSON(platform::http::ResponseWriter& w, int status, const Value& body,
                      std::string_view content_type) {
  w.header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(status);
  // Encodes a sorted copy, so the key order on the wire is the same whatever order the members
  // were set in.
  w.Write(platform::json::Encode(Sorted(body)) + "\n");
}

Value Failure(std::string_view message, const std::optional<std::string>& error) {
  Value v = Value::Object().Set("success", false).Set("message", message);
  // Added only when error holds a value; an empty string still yields "error": "".
  if (error) v.Set("error", *error);
  return v;
}

DBCheck::~DBCheck() {
  if (db) (void)db->Close();  // Nothing to do about a failed close of a finished request.
}

DBCheck RunInstallDBCheck(Wording wording) {
  const bool check_config = wording == Wording::kCheckConfig;
  DBCheck out;
  // Every call happens while out.db is still null, so the moved-out result always reports !ok().
  // config_missing is added only under the check-config wording.
  auto fail = [&](std::string_view message, const std::optional<std::string>& error,
                  bool config_missing) {
    out.failure = Failure(message, error);
    if (config_missing && check_config) out.failure.Set("config_missing", true);
    return std::move(out);
  };

  auto text = platform::fs::ReadFile(kConfigPath);
  // A read error whose message starts with "open " gets the "read" wording; any other read error
  // falls to the parse wording below. Both set config_missing.
  if (!text.ok() && platform::HasPrefix(text.error().message(), "open ")) {
    return fail(check_config ? "Failed to read config file"
                             : "Failed to read config file. Please configure config.json first.",
                text.error().message(), true);
  }
  if (!text.ok()) return fail("Failed to parse config file", text.error().message(), true);
  auto decoded = config::detail::DecodeConfig(*text);
  if (!decoded.ok()) return fail("Failed to parse config file", decoded.error().message(), true);

  // Defaults of this copy only; config.json keeps what it says. Blanks count as set.
  config::Config cfg = std::move(*decoded);
  config::DatabaseConfig& d = cfg.Database;
  if (d.Database.empty()) d.Database = "vorkel";
  if (d.Host.empty()) d.Host = "127.0.0.1";
  if (d.Port.empty()) d.Port = "3306";
  // The user alone is trimmed before the test, so a user of only spaces fails while other fields
  // made of spaces are kept.
  if (platform::TrimSpace(d.User).empty()) {
    return fail(check_config ? "Database user not configured"
                             : "Database user not configured. Please configure config.json first.",
                std::nullopt, true);
  }
  if (d.Charset.empty()) d.Charset = "utf8mb4";

  // Opens with the defaulted copy. A connection failure does not set config_missing, since the
  // file itself was read.
  auto opened = db::OpenMySQL(&cfg);
  if (!opened.ok()) return fail("Database connection failed", opened.error().message(), false);
  out.db = std::move(*opened);
  // The settled name: an empty Database in config.json gives "vorkel".
  out.database_name = d.Database;
  return out;
}

bool IsJSONBody(const platform::http::Request& r) {
  const std::string header = r.header.Get("Content-Type");
  // Example: "Application/JSON ; charset=utf-8" is cut at ';', trimmed and lowercased to
  // "application/json". An empty header gives an empty type and fails.
  std::string_view type = std::string_view(header).substr(0, header.find(';'));
  return platform::ToLowerASCII(platform::TrimSpace(type)) == "application/json";
}

Value NonJSONBodyReply() { return Failure("Content-Type must be application/json"); }

}  // namespace install_detail

using install_detail::WriteInstallJSON;
using platform::json::Value;

// The method is checked before the installed state, so a non-GET gets 405 even after installation.
// Check failures go out with status 200 and success false.
void HandleCheckConfig(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (r.method != "GET") {
    platform::http::WriteError(w, "Method not allowed", 405);
    return;
  }
  if (rejectInstallMutationIfInstalled(w)) return;
  auto check = install_detail::RunInstallDBCheck(install_detail::Wording::kCheckConfig);
  if (!check.ok()) {
    WriteInstallJSON(w, 200, check.failure);
    return;
  }
  // Copied before the reset below, which clears database_name along with the connection.
  const std::string name = check.database_name;
  check = {};  // Closes the connection before answering.
  WriteInstallJSON(w, 200,
                   Value::Object()
                       .Set("success", true)
                       .Set("message", "MySQL configuration OK, connection successful")
                       .Set("database_type", "MySQL")
                       .Set("database_name", name));
}

namespace {

Value Records(const std::optional<std::vector<std::string>>& records) {
  // Absent records become JSON null rather than an empty array.
  return records ? Value::StringArray(*records) : Value();
}

}  // namespace

void HandleImportDatabase(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Set before the installed check and the method check write anything. Here the installed check
  // comes first, the reverse of check-config.
  w.header().Set("Content-Type", std::string(install_detail::kJSON));
  if (rejectInstallMutationIfInstalled(w)) return;
  if (r.method != "POST") {
    platform::http::WriteError(w, "Method not allowed", 405);
    return;
  }
  if (!install_detail::IsJSONBody(r)) {
    // The refusal also carries an empty sql_records, so import replies always have that member.
    WriteInstallJSON(w, install_detail::kNonJSONStatus,
                     install_detail::NonJSONBodyReply().Set("sql_records", Value::Array()));
    return;
  }
  auto check = install_detail::RunInstallDBCheck(install_detail::Wording::kImportInstall);
  if (!check.ok()) {
    WriteInstallJSON(w, 200, check.failure.Set("sql_records", Value::Array()));
    return;
  }
  // Runs on the check's connection, which is closed when check is destroyed on return.
  SchemaImportResult result = ImportSchema(*check.db, check.database_name);
  const std::string error = result.error ? result.error->message() : "";
  switch (result.failure) {
    // A reset failure always sends an empty list.
    case SchemaImportResult::Failure::kReset:
      WriteInstallJSON(w, 200,
                       install_detail::Failure("Failed to reset existing database tables", error)
                           .Set("sql_records", Value::Array()));
      return;
    // Sends the records made so far, or null when the import failed before records were started,
    // for example when the schema file is missing.
    case SchemaImportResult::Failure::kImport:
      WriteInstallJSON(
          w, 200,
          install_detail::Failure("Database schema import failed, installation aborted", error)
              .Set("sql_records", Records(result.records)));
      return;
    case SchemaImportResult::Failure::kNone:
      break;
  }
  WriteInstallJSON(w, 200,
                   Value::Object()
                       .Set("success", true)
                       .Set("message", "Database schema imported successfully")
                       .Set("sql_records", Records(result.records)));
}

}  // namespace vorkel::web::install
