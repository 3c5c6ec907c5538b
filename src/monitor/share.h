// Share links and share access: the signed tokens of monitor share links, report links and
// the share-access cookie, the owner's alert detail password gate, and the small link texts
// beside them (absolute share URL, referral link, masked monitor host).
//
// Keys are derived on every call from app.item_url_secret of the effective configuration.
// While that secret is blank (or nothing is loaded) everything fails closed: signing gives
// "", every verification fails. Times come from AlertClock() (platform/base/clock.h).
// All functions are thread-safe and keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::db {
class Database;
}  // namespace vorkel::db

namespace vorkel::monitor {

// The share-access cookie and its lifetime in seconds.
inline constexpr std::string_view kShareAccessCookie = "vk_share_access";
inline constexpr int64_t kShareAccessTTL = 86400;

// A monitor share token for (user, monitor) valid until Unix second `exp` inclusive; "" while
// the secret is blank.
std::string SignMonitorShareToken(int64_t user_id, int64_t monitor_id, int64_t exp);

struct MonitorShareClaims {
  int64_t user_id = 0;
  int64_t monitor_id = 0;
  bool ok = false;
};
// The ids of a valid, unexpired monitor share token (both above 0); {0, 0, false} otherwise.
MonitorShareClaims VerifyMonitorShareToken(std::string_view token);

struct ReportShareClaims {
  int64_t user_id = 0;
  std::string field1;
  std::string field2;
  bool ok = false;
};
// A report share token (4 fields, same key as monitor share tokens): the user id (above 0)
// and the two middle fields as text; {0, "", "", false} otherwise.
ReportShareClaims VerifyReportShareToken(std::string_view token);

// "/share/monitor?t=<token>" with a token that expires three calendar months from now (local
// time, same wall-clock time); "" while the secret is blank.
std::string BuildMonitorAlertSharePath(int64_t user_id, int64_t monitor_id);
// SiteBase() followed by BuildMonitorAlertSharePath; "" while the secret is blank.
std::string BuildMonitorAlertShareURL(int64_t user_id, int64_t monitor_id);
// The link an alert carries: BuildMonitorAlertShareURL.
std::string MonitorAlertDetailURL(int64_t user_id, int64_t monitor_id);

// Unix second `now` plus three calendar months in the local time zone, a day past the end
// of the month carried over (30 November gives 2 March, or 1 March in a leap year).
int64_t AddThreeMonthsLocal(int64_t now);

// A share-access token for `owner_id` valid until `exp`; "" while the secret is blank.
std::string SignShareAccessToken(int64_t owner_id, int64_t exp);
struct ShareAccessClaims {
  int64_t owner_id = 0;
  bool ok = false;
};
ShareAccessClaims VerifyShareAccessToken(std::string_view token);

// Sets vk_share_access for `owner_id` (token valid for kShareAccessTTL seconds): Path "/",
// Max-Age 86400, HttpOnly, SameSite Lax, and Secure when `request` came over HTTPS (TLS, or
// X-Forwarded-Proto "https"). Nothing is set while the secret is blank.
void SetShareAccessCookie(platform::http::ResponseWriter& w, const platform::http::Request& request,
                          int64_t owner_id);

// The owner's stored alert detail password hash, trimmed. ("", no error) for no database or
// an id of 0 or less; a fixed text that no password matches when the user row is missing;
// the database error unchanged (with "") when the query fails.
platform::Result<std::string> LoadUserAlertDetailPasswordHash(db::Database* db,
                                                              int64_t user_id);
// "empty password" when blank after trimming; "invalid password length" outside 2..20
// characters.
platform::Result<void> ValidateAlertDetailPasswordPlain(std::string_view plain);
// Both trimmed; false when either is empty, else whether the bcrypt check succeeds.
bool VerifyAlertDetailPassword(std::string_view stored_hash, std::string_view plain);

// Whether `request` may see the share pages of `owner_id`: owners without a password are
// open to all; otherwise only a valid share-access cookie for that very owner opens them.
// False for an owner id of 0 or less and on a database error.
bool HasSharePageAccess(const platform::http::Request& request, db::Database* db,
                        int64_t owner_id);

// SiteBase() + "/register?ref=" + the trimmed account with " " and "#" escaped, or
// SiteBase() + "/register" for a blank account.
std::string BuildReferralURL(std::string_view account);

// The host part of a monitor URL for the share page: no scheme, path or user information;
// longer than 28 bytes: its first 14 bytes, "…" and its last 8 bytes; blank: "—".
std::string MaskMonitorURL(std::string_view monitor_url);

// SiteURL() with every trailing "/" removed, or "http://127.0.0.1:8282" when nothing is left.
std::string SiteBase();

}  // namespace vorkel::monitor
