/*
 * Serves one monitor's public share page and the unlock form that can stand in front of it.
 * HandleShareMonitor verifies the token and asks requireSharePageAccess whether the visitor may
 * see the owner's pages. When not, it writes the unlock page, whose return URL is the configured
 * site URL plus the request's own address. HandleShareUnlock takes that URL back, accepts only a
 * local or same-site address, derives the owner from it, checks the detail password against the
 * process-wide UnlockLimiter, sets the access cookie and redirects. The limiter's table is shared
 * by all requests and guarded by one mutex.
 */
#include "web/share/share.h"

#include <algorithm>

#include "config/runtime_config.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "monitor/checklog.h"
#include "monitor/monitor_ref.h"
#include "monitor/share.h"
#include "platform/base/clock.h"
#include "platform/base/text.h"
#include "platform/mysql/value.h"
#include "platform/url/url.h"
#include "web/helpers.h"
#include "web/render.h"
#include "web/router.h"
#include "web/template_data.h"

namespace vorkel::web::share {
namespace {

namespace http = platform::http;
using platform::tmpl::Value;
using Map = Value::Map;
using List = Value::List;

// Passed as the check-log query's Limit, so the page lists at most 15 log rows.
constexpr int64_t kShareLogRows = 15;

// Only these cells reach the public page: no address in full and no ids.
Map pick(const db::RowMap& row, std::initializer_list<const char*> keys) {
  Map out;
  for (const char* k : keys) {
    auto it = row.find(k);
    out.emplace(k, it == row.end() ? Value() : FromDBValue(it->second));
  }
  return out;
}

// The shared labels are fixed Chinese; the public page speaks the visitor's language.
std::string stateText(int64_t state) {
  // cellInt gives 0 for a missing cell, which lands on the unknown label.
  if (state == 1) return i18n::T("stat_up");
  if (state == 2) return i18n::T("stat_down");
  return i18n::T("stat_unknown");
}
// Takes the largest unit that divides evenly: 7200 gives 2 hours, 120 gives 2 minutes, and 90
// stays 90 seconds because it is not a whole minute.
std::string intervalText(int64_t sec) {
  if (sec >= 3600 && sec % 3600 == 0) return i18n::Tf("ui.monitor.unit_hour", sec / 3600);
  if (sec >= 60 && sec % 60 == 0) return i18n::Tf("ui.monitor.unit_min", sec / 60);
  return i18n::Tf("ui.monitor.unit_sec", sec);
}
// A missing cell reads as 0.
int64_t cellInt(const db::RowMap& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : platform::mysql::ValueToInt64(&it->second);
}

// Trailing "/" is stripped so that appending requestURI, which starts with "/", gives no double
// slash. With no configuration the result is "".
std::string configuredSiteURL() {
  auto cfg = config::GetConfig();
  if (!cfg) return "";
  std::string site(platform::TrimSpace(cfg->Admin.SiteURL));
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

// An origin-form target is used as received. Any other form is rebuilt from the escaped path and
// the raw query.
std::string requestURI(const http::Request& r) {
  if (!r.target.empty() && r.target.front() == '/') return r.target;
  std::string uri = r.EscapedPath();
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  return uri;
}

// A local path, or an absolute address on the configured site (scheme and host with port).
bool acceptableReturnURL(const std::string& target) {
  // A non-empty result from safeRedirect counts as an accepted local address.
  if (!safeRedirect(target).empty()) return true;
  std::string site = configuredSiteURL();
  if (site.empty()) return false;
  auto want = platform::url::Parse(site);
  auto got = platform::url::Parse(target);
  // An unparsable site URL, or one without a host, rejects every absolute address.
  if (!want.ok() || !got.ok() || want->host.empty()) return false;
  return got->scheme == want->scheme && platform::ToLowerASCII(got->host) ==
                                            platform::ToLowerASCII(want->host);
}

}  // namespace

// A window that has lasted kWindowSec is erased here, so it reads as unblocked. Example: five
// failures from t=0 are blocked at t=899 and free at t=900.
bool UnlockLimiter::Blocked(int64_t ownerID, std::string_view client, int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::make_pair(ownerID, std::string(client)));
  if (it == entries_.end()) return false;
  if (now - it->second.first_failure >= kWindowSec) {
    entries_.erase(it);
    return false;
  }
  return it->second.failures >= kMaxFailures;
}

void UnlockLimiter::Fail(int64_t ownerID, std::string_view client, int64_t now) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(ownerID, std::string(client));
  auto it = entries_.find(key);
  // An expired entry is reset in place, so the failure below starts a new window.
  if (it != entries_.end() && now - it->second.first_failure >= kWindowSec) {
    it->second = Entry{};
  }
  if (it == entries_.end()) {
    // When the table is full, expired windows are swept first. The oldest live one goes only if
    // that frees nothing.
    if (entries_.size() >= kMaxKeys) {
      std::erase_if(entries_,
                    [&](const auto& e) { return now - e.second.first_failure >= kWindowSec; });
    }
    if (entries_.size() >= kMaxKeys) {
      // Still full of live windows: the oldest one goes, so the table never grows.
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.first_failure < b.second.first_failure;
      });
      entries_.erase(oldest);
    }
    it = entries_.emplace(std::move(key), Entry{}).first;
  }
  // The window is stamped at its first failure only, so later failures never extend a block.
  // Example: failures at t=0..4 leave count 5 and start 0, blocked until t=900.
  if (it->second.failures == 0) it->second.first_failure = now;
  ++it->second.failures;
}

// Called after a correct password, so a later mistake counts from zero.
void UnlockLimiter::Clear(int64_t ownerID, std::string_view client) {
  std::lock_guard lock(mu_);
  entries_.erase(std::make_pair(ownerID, std::string(client)));
}

void UnlockLimiter::ResetForTest() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// A function-local static, built once and then shared by every request.
UnlockLimiter& shareUnlockLimiter() {
  static UnlockLimiter limiter;
  return limiter;
}

void renderShareUnlockPage(http::ResponseWriter& w, const http::Request& r,
                           std::string_view returnURL, std::string_view errorText) {
  TemplateData data = baseTemplateData(
      r, i18n::T("share_unlock_title"), "share",
      Map{{"ReturnURL", std::string(returnURL)}, {"Error", std::string(errorText)}});
  data.Description = i18n::T("share_unlock_desc");
  renderHTML(w, "public/share_unlock.html", std::move(data));
}

// An ownerID of 0 or below never grants access. With no site configured, the return URL is only
// the local request URI.
bool requireSharePageAccess(http::ResponseWriter& w, const http::Request& r, int64_t ownerID) {
  auto db = db::GetDB();
  if (ownerID > 0 && monitor::HasSharePageAccess(r, db.get(), ownerID)) return true;
  renderShareUnlockPage(w, r, configuredSiteURL() + requestURI(r), "");
  return false;
}

// Tried in order: a verified monitor-share token, then a verified report-share token, then a
// user-monitor path looked up in the database. Trailing "/" is trimmed first, so "/share/monitor/"
// still matches. A token that fails verification falls through to the path check.
int64_t shareOwnerUserIDFromURL(db::Database* db, std::string_view returnURL) {
  auto u = platform::url::Parse(platform::TrimSpace(returnURL));
  if (!u.ok()) return 0;
  std::string t(platform::TrimSpace(platform::url::ParseQuery(u->raw_query).Get("t")));
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!t.empty() && path.ends_with("/share/monitor")) {
    auto claims = monitor::VerifyMonitorShareToken(t);
    if (claims.ok) return claims.user_id;
  }
  if (!t.empty() && path.ends_with("/share/report")) {
    auto claims = monitor::VerifyReportShareToken(t);
    if (claims.ok) return claims.user_id;
  }
  if (!db) return 0;
  constexpr std::string_view kUserMonitors = "/user/monitors/";
  size_t at = path.find(kUserMonitors);
  if (at == std::string::npos) return 0;
  // The part after "/user/monitors/", trimmed of "/", goes to ParseMonitorPathSegment. An id of 0
  // or below, no matching monitor in status 1 or 2, or a query error all give 0.
  std::string seg(platform::Trim(std::string_view(path).substr(at + kUserMonitors.size()), "/"));
  if (seg.empty()) return 0;
  int64_t id = monitor::ParseMonitorPathSegment(seg).id;
  if (id <= 0) return 0;
  auto owner =
      db->GetOnePrepared("SELECT user_id FROM vk_monitors WHERE id=? AND status IN (1,2)", {id});
  return owner.ok() ? platform::mysql::ValueToInt64(&*owner) : 0;
}

void HandleShareMonitor(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    return http::WriteError(w, "Method Not Allowed", 405);
  }
  auto claims = monitor::VerifyMonitorShareToken(platform::TrimSpace(r.Query().Get("t")));
  // A bad token gets the not-found page, not the unlock form.
  if (!claims.ok) return renderNotFound(w, r);
  // Access is checked before the monitor row is read.
  if (!requireSharePageAccess(w, r, claims.user_id)) return;
  auto db = db::GetDB();
  if (!db) return renderNotFound(w, r);
  // Both ids come from the token, so the monitor must still belong to the token's user.
  auto row = db->GetRowPrepared(
      "SELECT id, user_id, name, url, expected_status, current_state, last_status_code, "
      "last_response_ms, last_error, last_checked_at, interval_sec, consecutive_failures "
      "FROM vk_monitors WHERE id=? AND user_id=? AND status IN (1,2)",
      {claims.monitor_id, claims.user_id});
  if (!row.ok() || !row->has_value()) return renderNotFound(w, r);
  auto owner = db->GetOnePrepared("SELECT status FROM vk_users WHERE id=?", {claims.user_id});
  // A missing owner row, a NULL or any status other than 1 hides the page.
  if (!owner.ok() || owner->is_null() || platform::mysql::ValueToInt64(&*owner) != 1) {
    return renderNotFound(w, r);
  }
  const db::RowMap& m = **row;
  // Only these cells reach the page. The full url and the monitor's ids stay out, and the url is
  // shown only masked.
  Map item = pick(m, {"name", "expected_status", "current_state", "last_status_code",
                      "last_response_ms", "last_error", "last_checked_at", "interval_sec",
                      "consecutive_failures"});
  auto url = m.find("url");
  item["state_label"] = stateText(cellInt(m, "current_state"));
  item["interval_text"] = intervalText(cellInt(m, "interval_sec"));
  item["url_mask"] = monitor::MaskMonitorURL(url == m.end() ? "" : url->second.ToText());

  monitor::CheckLogQuery query;
  query.MonitorID = claims.monitor_id;
  query.Limit = kShareLogRows;
  List logs;
  // A failed log read leaves the list empty and the page still renders.
  if (auto rows = monitor::QueryCheckLogs(*db, query); rows.ok()) {
    for (const db::RowMap& log : *rows) {
      logs.push_back(pick(log, {"id", "status_code", "response_ms", "is_up", "error_type",
                                "error_message", "checked_at"}));
    }
  }
  auto name = m.find("name");
  TemplateData data = baseTemplateData(
      r, name == m.end() ? "" : name->second.ToText(), "share",
      Map{{"Monitor", std::move(item)},
          {"Logs", std::move(logs)},
          {"GeneratedAt", platform::AlertClock().NowUnix()}});
  data.Description = i18n::T("share_monitor_desc");
  renderHTML(w, "public/share_monitor.html", std::move(data));
}

void HandleShareUnlock(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::WriteError(w, "Method Not Allowed", 405);
  // A form that cannot be parsed gets the unlock page with no return URL.
  if (!r.ParseForm().ok()) return renderShareUnlockPage(w, r, "", i18n::T("error_bad_request"));
  std::string returnURL(platform::TrimSpace(r.PostFormValue("return_url")));
  // An empty or off-site return URL ends on the not-found page.
  if (returnURL.empty() || !acceptableReturnURL(returnURL)) return renderNotFound(w, r);
  auto db = db::GetDB();
  int64_t owner = shareOwnerUserIDFromURL(db.get(), returnURL);
  if (owner <= 0) return renderNotFound(w, r);
  std::string password(platform::TrimSpace(r.PostFormValue("password")));
  auto hash = monitor::LoadUserAlertDetailPasswordHash(db.get(), owner);
  if (!hash.ok()) return renderShareUnlockPage(w, r, returnURL, i18n::T("error_db"));
  // An empty hash means the owner set no password, so the redirect follows without a limiter check
  // or a cookie.
  if (!hash->empty()) {
    UnlockLimiter& limiter = shareUnlockLimiter();
    std::string client = limitClientIP(r);
    int64_t now = platform::AlertClock().NowUnix();
    // Blocked is checked before the password, so a blocked client is refused even with the right
    // password, and those tries are not counted.
    if (limiter.Blocked(owner, client, now)) {
      return renderShareUnlockPage(w, r, returnURL, i18n::T("share_unlock_too_many"));
    }
    if (!monitor::VerifyAlertDetailPassword(*hash, password)) {
      limiter.Fail(owner, client, now);
      return renderShareUnlockPage(w, r, returnURL, i18n::T("share_unlock_wrong_password"));
    }
    // On success the counter is cleared and the cookie set before the redirect.
    limiter.Clear(owner, client);
    monitor::SetShareAccessCookie(w, r, owner);
  }
  http::Redirect(w, r, returnURL, 302);
}

void RegisterShareRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /share/monitor", HandleShareMonitor},
                        {"POST /share/unlock", HandleShareUnlock},
                    });
}

}  // namespace vorkel::web::share
