/*
 * Keeps three small JSON state files under cache/ and uses them to answer the console's version
 * check from the hub at most once a local day unless `fresh` is set. CheckVersion serves the
 * cached body while InstallPingDoneToday holds and the cache parses. Otherwise it asks the hub,
 * and on a complete 200 reply it records the success and caches the body. Either way the body
 * passes through VersionCheckBodyForConsole, which marks the prompt suppressed from the dismiss
 * file and re-encodes with sorted keys. install_ping_mu guards only the install-ping file.
 * FetchNotices relays the notices body unread.
 */
#include "hub/version_check.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "config/official_hub.h"
#include "config/product.h"
#include "hub/hub_api.h"
#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace vorkel::hub {
namespace {

using platform::Error;
using platform::Result;
using platform::json::Value;

constexpr char kCacheDir[] = "cache";
constexpr char kInstallPingPath[] = "cache/install_ping.json";
constexpr char kVersionBodyPath[] = "cache/install_ping_version_body.json";
constexpr char kDismissPath[] = "cache/version_dismiss.json";
constexpr int64_t kSnoozeSeconds = 86400;

// Around every read and write of the install-ping state.
std::mutex install_ping_mu;

// Every stored time and every comparison use the alert clock, so stored values and Now() share one
// time base.
int64_t Now() { return platform::AlertClock().NowUnix(); }

Result<void> WriteState(const char* path, const Value& v) {
  // cache/ is created first, so the first write on a fresh install does not fail on a missing
  // directory.
  if (auto r = platform::fs::MkdirAll(kCacheDir, 0755); !r) return r;
  return platform::fs::WriteFileAtomic(path, platform::json::EncodeIndent(v), 0644);
}

installPingState loadInstallPingStateLocked() {
  installPingState s;
  auto text = platform::fs::ReadFile(kInstallPingPath);
  if (!text) return s;
  auto v = platform::json::Parse(*text);
  if (!v || !v->is_object()) return s;
  // out is returned only when all five getters succeed; any read, parse or type failure gives the
  // all-zero state, never a partly filled one.
  installPingState out;
  if (!platform::json::GetInt(*v, "last_ok_unix", &out.last_ok_unix) ||
      !platform::json::GetInt(*v, "last_fail_unix", &out.last_fail_unix) ||
      !platform::json::GetInt(*v, "fail_count", &out.fail_count) ||
      !platform::json::GetString(*v, "product", &out.product) ||
      !platform::json::GetString(*v, "version", &out.version)) {
    return s;
  }
  return out;
}

Result<void> saveInstallPingStateLocked(const installPingState& s) {
  Value v = Value::Object();
  // fail_count and last_fail_unix are written as given. MarkInstallPingSuccess passes zero for
  // both, so a success clears them.
  v.Set("last_ok_unix", s.last_ok_unix)
      .Set("last_fail_unix", s.last_fail_unix)
      .Set("fail_count", s.fail_count);
  if (!s.product.empty()) v.Set("product", s.product);
  if (!s.version.empty()) v.Set("version", s.version);
  return WriteState(kInstallPingPath, v);
}

bool SameLocalDate(int64_t a, int64_t b) {
  time_t ta = static_cast<time_t>(a), tb = static_cast<time_t>(b);
  struct tm la {
  }, lb{};
  localtime_r(&ta, &la);
  localtime_r(&tb, &lb);
  // Year and day of year are compared in local time, so 23:59 and 00:01 of the next local day
  // differ although only two minutes apart.
  return la.tm_year == lb.tm_year && la.tm_yday == lb.tm_yday;
}

// A decoded object re-encoded by the hub's peers has its keys in order, nested objects
// included; for repeated keys the last one wins.
Value SortedCopy(const Value& v) {
  if (v.is_object()) {
    std::vector<platform::json::Member> members = v.members();
    // A stable sort is needed for last-wins: an unstable one could put an earlier repeated key
    // after a later one.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    Value out = Value::Object();
    for (const auto& m : members) out.Set(m.key, SortedCopy(m.value));
    return out;
  }
  if (v.is_array()) {
    Value out = Value::Array();
    for (const Value& item : v.items()) out.Append(SortedCopy(item));
    return out;
  }
  return v;
}

}  // namespace

void MarkInstallPingSuccess() {
  std::scoped_lock lock(install_ping_mu);
  // The state is built fresh rather than loaded and updated. A failed save is ignored, so later
  // checks simply ask the hub again.
  installPingState s;
  s.last_ok_unix = Now();
  s.product = config::OfficialProductCode();
  s.version = config::GetBuildSettings().BuildVersion;
  (void)saveInstallPingStateLocked(s);
}

bool InstallPingDoneToday() {
  installPingState s;
  {
    std::scoped_lock lock(install_ping_mu);
    s = loadInstallPingStateLocked();
  }
  // The file is read under the lock and the date is compared after release. last_ok_unix 0, from
  // no file or an unreadable one, is never today.
  return s.last_ok_unix > 0 && SameLocalDate(s.last_ok_unix, Now());
}

installPingState LoadInstallPingState() {
  std::scoped_lock lock(install_ping_mu);
  return loadInstallPingStateLocked();
}

void CacheVersionCheckBody(std::string_view body) {
  // A cut body would be served as the day's answer: keep none instead.
  if (body.empty() || body.size() > kVersionBodyCacheCap) return;
  if (!platform::fs::MkdirAll(kCacheDir, 0755)) return;
  (void)platform::fs::WriteFileAtomic(kVersionBodyPath, body, 0644);
}

std::optional<std::string> LoadCachedVersionCheckBody() {
  auto body = platform::fs::ReadFile(kVersionBodyPath);
  // Parsing only validates: the raw text is returned, not the parsed value.
  if (!body || body->empty() || !platform::json::Parse(*body)) return std::nullopt;
  return std::move(*body);
}

versionDismissState loadVersionDismissState() {
  versionDismissState s;
  auto text = platform::fs::ReadFile(kDismissPath);
  if (!text) return s;
  auto v = platform::json::Parse(*text);
  if (!v || !v->is_object()) return s;
  // As with the install-ping file, all three members must read or the all-zero state is returned.
  versionDismissState out;
  if (!platform::json::GetString(*v, "dismissed_version", &out.dismissed_version) ||
      !platform::json::GetInt(*v, "close_until", &out.close_until) ||
      !platform::json::GetInt(*v, "updated_at", &out.updated_at)) {
    return s;
  }
  return out;
}

Result<void> saveVersionDismissState(std::string_view dismissed_version, int64_t close_until) {
  Value v = Value::Object();
  v.Set("dismissed_version", dismissed_version)
      .Set("close_until", close_until)
      .Set("updated_at", Now());
  return WriteState(kDismissPath, v);
}

void applyVersionDismissSuppress(Value* data) {
  versionDismissState s = loadVersionDismissState();
  // A running snooze suppresses whatever the version: with close_until 1000 and Now() 999 the
  // prompt is suppressed.
  if (Now() < s.close_until) {
    data->Set("suppress_prompt", true);
    return;
  }
  std::string latest;
  if (const Value* m = data->Find("latest"); m != nullptr && !m->is_null()) {
    // A non-string latest such as 2 compares as its JSON text "2". The match with the dismissed
    // version is exact and case-sensitive.
    latest = m->is_string() ? m->AsString() : platform::json::Encode(*m);
  }
  latest = std::string(platform::TrimSpace(latest));
  if (!latest.empty() && !s.dismissed_version.empty() && latest == s.dismissed_version) {
    data->Set("suppress_prompt", true);
  }
}

Result<void> persistVersionDismiss(std::string_view type, std::string_view version) {
  std::string t = platform::ToLower(platform::TrimSpace(type));
  std::string v(platform::TrimSpace(version));
  // The saved state is loaded first, so a dismiss keeps a running snooze, a snooze keeps the
  // dismissed version, and a blank version leaves the old one in place; updated_at is always
  // rewritten.
  versionDismissState s = loadVersionDismissState();
  if (t == "version") {
    if (!v.empty()) s.dismissed_version = v;
  } else {
    // The snooze restarts from now: at 1000 it runs to 87400, replacing any later end.
    s.close_until = Now() + kSnoozeSeconds;
  }
  return saveVersionDismissState(s.dismissed_version, s.close_until);
}

std::string VersionCheckBodyForConsole(std::string_view body) {
  auto v = platform::json::Parse(body);
  if (!v || !v->is_object()) return std::string(body);
  const Value* data = v->Find("data");
  if (data == nullptr || !data->is_object()) return std::string(body);
  // Only data is changed, but the whole document is re-encoded with sorted keys, so the console
  // never gets the hub's own byte order back.
  Value suppressed = *data;
  applyVersionDismissSuppress(&suppressed);
  v->Set("data", std::move(suppressed));
  return platform::json::Encode(SortedCopy(*v));
}

Value VersionCheckFallbackData() {
  Value v = Value::Object();
  v.Set("current", config::GetBuildSettings().BuildVersion)
      .Set("has_update", false)
      .Set("latest", "");
  return v;
}

VersionCheckAnswer CheckVersion(bool fresh, bool debug) {
  if (!fresh && InstallPingDoneToday()) {
    // A missing or damaged cache falls through to a live request even without `fresh`.
    if (auto cached = LoadCachedVersionCheckBody()) {
      return {VersionCheckBodyForConsole(*cached)};
    }
  }
  std::string url = hubVersionAPIURL();
  if (debug) platform::Logf("[adminVersionCheck] GET %s", url);
  HubGetFailure failure = HubGetFailure::kTransport;
  auto reply = HubGet(url, kVersionCheckTimeout, kDefaultHubBodyCap, &failure);
  if (!reply) {
    // Only transport failures are logged; a body-read failure or an oversize body returns the
    // fallback silently.
    if (failure == HubGetFailure::kTransport) {
      platform::Logf("[adminVersionCheck] request version API failed: %v url=%s", reply.error(),
                     url);
    }
    return {};
  }
  if (reply->status != 200) {
    platform::Logf("[adminVersionCheck] version API returned status: %d url=%s", reply->status,
                   url);
    return {};
  }
  if (reply->oversize) return {};
  // The day is marked done only after a complete 200 reply. A 70000-byte body still marks it but
  // is not cached, so later calls that day find no cache and ask the hub again.
  MarkInstallPingSuccess();
  CacheVersionCheckBody(reply->body);
  return {VersionCheckBodyForConsole(reply->body)};
}

Result<std::string> FetchNotices(bool debug) {
  // The limit of 20 and the product code go in the query; an oversize reply is refused rather than
  // relayed in part.
  std::string url = officialHubAPIURL(
      "/api/v1/notices", {{"limit", "20"}, {"product", config::OfficialProductCode()}});
  if (debug) platform::Logf("[adminNoticesProxy] GET %s", url);
  HubGetFailure failure = HubGetFailure::kTransport;
  auto reply = HubGet(url, kNoticesTimeout, kDefaultHubBodyCap, &failure);
  if (!reply) {
    if (failure == HubGetFailure::kBodyRead) return Error("Failed to read notices.");
    platform::Logf("[adminNoticesProxy] request notices failed: %v url=%s", reply.error(), url);
    return Error("Failed to fetch notices.");
  }
  if (reply->status != 200) {
    platform::Logf("[adminNoticesProxy] notices API returned status: %d url=%s", reply->status,
                   url);
    return Error("Notices API unavailable.");
  }
  if (reply->oversize) return Error("Failed to read notices.");
  return std::move(reply->body);
}

}  // namespace vorkel::hub
