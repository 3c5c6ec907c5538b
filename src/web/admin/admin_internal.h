// Form rules and helpers of the admin console, for its own files and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "db/database.h"
#include "monitor/checklog.h"
#include "platform/url/url.h"
#include "platform/base/error.h"
#include "platform/tmpl/tmpl.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web::admin {

// A signed base-10 64-bit integer ("+7" and "-7" allowed, nothing around it), or nullopt.
std::optional<int64_t> parseDecimal(std::string_view s);

// The form value `key` trimmed and read as a decimal integer; `fallback` when blank,
// missing or not a number.
int64_t adminFormParseInt(platform::http::Request& r, std::string_view key, int64_t fallback);
// True only when the form value `key` is exactly "1".
bool adminFormParseBool(platform::http::Request& r, std::string_view key);

// The POST steps every settings form shares: parse, `save`, then for AJAX the JSON answer
// (the T text of `saved_key`, or the error as a 400), otherwise a redirect to `redirect` or
// the error as plain text 400; an unparsable form is "bad request".
void SaveForm(platform::http::ResponseWriter& w, platform::http::Request& r,
              platform::Result<void> (*save)(platform::http::Request&),
              std::string_view redirect, std::string_view saved_key);

// Read their form into a fresh section and hand it alone to SaveRuntimeConfig.
platform::Result<void> saveAdminMonitorSettings(platform::http::Request& r);
platform::Result<void> saveAdminMailSettings(platform::http::Request& r);
platform::Result<void> saveAdminDingTalkSettings(platform::http::Request& r);

// The SMTP values a test mail may try, as typed (not yet trimmed).
struct TestMailValues {
  std::string smtp_host;
  int64_t smtp_port = 0;
  std::string smtp_user;
  std::string smtp_pass;
  std::string from_email;
  std::string from_name;
};

// The effective mail section (empty without a configuration) with the typed values laid
// over it: texts when not blank (stored trimmed), the port when above 0, the password when
// neither blank nor "***". The stored password is kept only when the resulting host, port
// and user are still the stored ones, so a typed host never receives it.
config::MailConfig mergeAdminTestMailConfig(const TestMailValues& typed);

// The check-log browser's filter from its query values monitor_id, q and result (each
// trimmed): the 100 newest checks with their monitor, across every table.
struct CheckLogFilter {
  monitor::CheckLogQuery query;
  std::string monitor_id, keyword, result;  // echoed to the page
  bool has_filter = false;                  // any of the three given, even unusable
};
CheckLogFilter parseCheckLogFilter(const platform::url::Values& values);

// A database row as a template value: integers stay integers, texts and bytes are text,
// null is null, a date-time its text.
platform::tmpl::Value RowToValue(const db::RowMap& row);

}  // namespace vorkel::web::admin
