/*
 * Signs and checks the compact tokens behind share links and the share-access cookie, and gates
 * share pages behind the owner's alert detail password. A token is the URL-safe unpadded Base64 of
 * its fields joined by "|", a dot, and 16 hex characters of an HMAC-SHA256 over that Base64 text.
 * The key is derived from a per-purpose label and the configured secret, so each label gives its
 * own key. HasSharePageAccess ties these together: it loads the owner's hash, and when one is set
 * it accepts only a share-access cookie naming that same owner.
 */
#include "monitor/share.h"

#include <time.h>

#include <charconv>
#include <vector>

#include "account/password.h"
#include "config/config_file.h"
#include "config/runtime_config.h"
#include "db/database.h"
#include "monitor/share_internal.h"
#include "platform/base/clock.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::monitor {
namespace {

namespace crypto = platform::crypto;
using platform::Sprintf;
using platform::TrimSpace;

// Part of the stored and shared formats: changing a label invalidates every token issued.
constexpr std::string_view kShareSigningLabel = "vorkel.share.signing:v1";
constexpr std::string_view kShareAccessLabel = "vorkel.share.access:v01";
// Pins both label lengths, so editing a label to another length stops the build instead of quietly
// voiding issued tokens.
static_assert(kShareSigningLabel.size() == 23 && kShareAccessLabel.size() == 23);

// 16 hex characters keep 8 of the 32 HMAC bytes, which keeps links short.
constexpr size_t kMacChars = 16;

// Stands for the hash of a user row that does not exist: no bcrypt hash, so no password
// can open that owner's pages.
constexpr std::string_view kMissingUserHash = "!no-user";

std::string MacPart(std::string_view key, std::string_view payload_part) {
  return crypto::HexEncode(crypto::HmacSha256(key, payload_part)).substr(0, kMacChars);
}

// Monitor and report tokens share this label, so they are told apart only by field count: a
// 3-field monitor token never passes the 4-field check.
std::string SignFields(std::string_view label, const std::vector<std::string>& fields) {
  std::string secret = detail::ItemURLSecret();
  if (secret.empty()) return "";
  std::string key = detail::DeriveKey(label, secret);
  std::string payload = crypto::Base64Encode(crypto::Base64::kURLRaw, platform::Join(fields, "|"));
  return payload + "." + MacPart(key, payload);
}

// The fields of a valid token of `count` fields, or an empty list.
std::vector<std::string> VerifyFields(std::string_view label, std::string_view token,
                                      size_t count) {
  std::string secret = detail::ItemURLSecret();
  if (secret.empty()) return {};
  token = TrimSpace(token);
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view payload = token.substr(0, dot);
  std::string_view mac = token.substr(dot + 1);
  // The MAC covers the Base64 text as sent, so it is checked before decoding. The length test
  // makes a wrong-sized MAC fail before the constant-time compare.
  std::string want = MacPart(detail::DeriveKey(label, secret), payload);
  if (mac.size() != kMacChars || !crypto::ConstantTimeEqual(mac, want)) return {};
  auto decoded = crypto::Base64Decode(crypto::Base64::kURLRaw, payload);
  if (!decoded.ok()) return {};
  // An empty return also means failure to callers; every count used here is 2 or more, so a valid
  // token never yields an empty list.
  std::vector<std::string> fields = platform::Split(*decoded, "|");
  if (fields.size() != count) return {};
  return fields;
}

// Inclusive: a token whose exp equals the current second still verifies.
bool Unexpired(int64_t exp) { return exp >= platform::AlertClock().NowUnix(); }

bool CameOverHTTPS(const platform::http::Request& request) {
  if (request.tls) return true;
  std::string proto = request.header.Get("X-Forwarded-Proto");
  // Only the first comma-separated entry counts, so "https, http" gives Secure and "http, https"
  // does not.
  std::string_view first = TrimSpace(std::string_view(proto).substr(0, proto.find(',')));
  return platform::EqualFold(first, "https");
}

}  // namespace

namespace detail {

std::string ItemURLSecret() {
  auto cfg = config::GetConfig();
  if (!cfg) return "";
  return std::string(TrimSpace(cfg->App.ItemURLSecret));
}

// SHA-256 over the label followed by the secret gives each purpose its own key from one secret.
std::string DeriveKey(std::string_view label, std::string_view secret) {
  std::string input(label);
  input.append(secret);
  return crypto::Sha256(input);
}

// std::from_chars rejects a leading '+', so one is stripped first. "+-5" is refused so that it
// does not parse as -5. Examples: "+42" gives 42, "" gives 0, "12a" gives 0, and "-3" gives -3,
// which callers reject through their "above 0" checks.
int64_t ParseInt64OrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace detail

std::string SignMonitorShareToken(int64_t user_id, int64_t monitor_id, int64_t exp) {
  return SignFields(kShareSigningLabel,
                    {std::to_string(user_id), std::to_string(monitor_id), std::to_string(exp)});
}

MonitorShareClaims VerifyMonitorShareToken(std::string_view token) {
  std::vector<std::string> f = VerifyFields(kShareSigningLabel, token, 3);
  if (f.empty()) return {};
  int64_t user = detail::ParseInt64OrZero(f[0]);
  int64_t monitor = detail::ParseInt64OrZero(f[1]);
  int64_t exp = detail::ParseInt64OrZero(f[2]);
  // A zero from ParseInt64OrZero fails the "above 0" checks, and exp 0 is long past, so any
  // unparsable field voids the token.
  if (user <= 0 || monitor <= 0 || !Unexpired(exp)) return {};
  return {user, monitor, true};
}

ReportShareClaims VerifyReportShareToken(std::string_view token) {
  std::vector<std::string> f = VerifyFields(kShareSigningLabel, token, 4);
  if (f.empty()) return {};
  int64_t user = detail::ParseInt64OrZero(f[0]);
  // f[1] and f[2] are returned as text and are not parsed.
  int64_t exp = detail::ParseInt64OrZero(f[3]);
  if (user <= 0 || !Unexpired(exp)) return {};
  return {user, f[1], f[2], true};
}

int64_t AddThreeMonthsLocal(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  // mktime normalizes the overflow. For example, 30 November (tm_mon 10) becomes month 13, which
  // is February of the next year. The invalid 30 February then rolls to 2 March, or to 1 March in
  // a leap year.
  tm.tm_mon += 3;
  tm.tm_isdst = -1;  // same wall-clock time, whatever the offset then
  return static_cast<int64_t>(mktime(&tm));
}

std::string BuildMonitorAlertSharePath(int64_t user_id, int64_t monitor_id) {
  int64_t exp = AddThreeMonthsLocal(platform::AlertClock().NowUnix());
  std::string token = SignMonitorShareToken(user_id, monitor_id, exp);
  if (token.empty()) return "";
  return "/share/monitor?t=" + token;
}

std::string BuildMonitorAlertShareURL(int64_t user_id, int64_t monitor_id) {
  std::string path = BuildMonitorAlertSharePath(user_id, monitor_id);
  if (path.empty()) return "";
  return SiteBase() + path;
}

std::string MonitorAlertDetailURL(int64_t user_id, int64_t monitor_id) {
  return BuildMonitorAlertShareURL(user_id, monitor_id);
}

std::string SignShareAccessToken(int64_t owner_id, int64_t exp) {
  return SignFields(kShareAccessLabel, {std::to_string(owner_id), std::to_string(exp)});
}

ShareAccessClaims VerifyShareAccessToken(std::string_view token) {
  std::vector<std::string> f = VerifyFields(kShareAccessLabel, token, 2);
  if (f.empty()) return {};
  int64_t owner = detail::ParseInt64OrZero(f[0]);
  int64_t exp = detail::ParseInt64OrZero(f[1]);
  if (owner <= 0 || !Unexpired(exp)) return {};
  return {owner, true};
}

void SetShareAccessCookie(platform::http::ResponseWriter& w, const platform::http::Request& request,
                          int64_t owner_id) {
  // The token's expiry and the cookie's Max-Age both use kShareAccessTTL, so the browser drops the
  // cookie about when the token stops verifying.
  std::string token = SignShareAccessToken(owner_id, platform::AlertClock().NowUnix() + kShareAccessTTL);
  if (token.empty()) return;
  platform::http::Cookie c(std::string(kShareAccessCookie), token);
  c.path = "/";
  c.max_age = kShareAccessTTL;
  c.http_only = true;
  c.same_site = platform::http::SameSite::kLax;
  c.secure = CameOverHTTPS(request);
  platform::http::SetCookie(w, c);
}

platform::Result<std::string> LoadUserAlertDetailPasswordHash(db::Database* db,
                                                              int64_t user_id) {
  if (db == nullptr || user_id <= 0) return std::string();
  auto v = db->GetOnePrepared("SELECT alert_detail_password FROM vk_users WHERE id=?", {user_id});
  if (!v.ok()) return v.error();
  // A null result maps to kMissingUserHash rather than "". HasSharePageAccess then sees a
  // non-empty hash and demands a cookie instead of opening the pages.
  if (v->is_null()) return std::string(kMissingUserHash);
  return std::string(TrimSpace(v->ToText()));
}

platform::Result<void> ValidateAlertDetailPasswordPlain(std::string_view plain) {
  plain = TrimSpace(plain);
  if (plain.empty()) return platform::Error("empty password");
  // The length is counted in characters, not bytes: "张三" is 6 bytes but 2 characters, so it
  // passes.
  size_t n = platform::RuneCount(plain);
  if (n < 2 || n > 20) return platform::Error("invalid password length");
  return platform::Ok();
}

bool VerifyAlertDetailPassword(std::string_view stored_hash, std::string_view plain) {
  stored_hash = TrimSpace(stored_hash);
  plain = TrimSpace(plain);
  if (stored_hash.empty() || plain.empty()) return false;
  return account::VerifyPassword(stored_hash, plain);
}

bool HasSharePageAccess(const platform::http::Request& request, db::Database* db,
                        int64_t owner_id) {
  if (owner_id <= 0) return false;
  auto hash = LoadUserAlertDetailPasswordHash(db, owner_id);
  if (!hash.ok()) return false;
  // An empty hash means the owner set no password, so the pages are open without a cookie.
  if (hash->empty()) return true;
  auto cookie = request.CookieValue(kShareAccessCookie);
  if (!cookie || cookie->empty()) return false;
  ShareAccessClaims claims = VerifyShareAccessToken(*cookie);
  // A valid cookie for another owner is refused, so unlocking one owner's pages opens no others.
  return claims.ok && claims.owner_id == owner_id;
}

std::string BuildReferralURL(std::string_view account) {
  std::string_view name = TrimSpace(account);
  if (name.empty()) return SiteBase() + "/register";
  std::string escaped;
  // Only space and '#' are escaped. For example, "a b#c" becomes "a%20b%23c"; every other byte is
  // copied as is.
  for (char c : name) {
    if (c == ' ') {
      escaped += "%20";
    } else if (c == '#') {
      escaped += "%23";
    } else {
      escaped += c;
    }
  }
  return SiteBase() + "/register?ref=" + escaped;
}

std::string MaskMonitorURL(std::string_view monitor_url) {
  std::string_view s = TrimSpace(monitor_url);
  if (s.empty()) return "—";
  if (size_t p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
  if (size_t p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
  if (size_t p = s.rfind('@'); p != std::string_view::npos) s = s.substr(p + 1);
  if (s.size() <= 28) return std::string(s);
  return std::string(s.substr(0, 14)) + "…" + std::string(s.substr(s.size() - 8));
}

std::string SiteBase() {
  std::string base(platform::TrimRight(config::SiteURL(), "/"));
  if (base.empty()) return "http://127.0.0.1:8282";
  return base;
}

}  // namespace vorkel::monitor
