/*
 * Parses and checks the body of a monitor create or update request. parseMonitorPayload fills a
 * monitorPayload from a JSON body cut to kMonitorBodyLimit bytes or, when the body is empty, from
 * form values. validateMonitorPayload then cleans the name, checks the URL through the current
 * host resolver, normalises the method and fills defaults for interval, timeout and expected
 * status. For probe nodes, a present probe_node_ids list wins over the single probe_node_id. The
 * resolver is shared state behind a mutex, so tests can swap it while requests run.
 */
#include "web/monitors/monitor_payload.h"

#include <mutex>

#include "i18n/i18n.h"
#include "monitor/probe_node.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/json/json.h"
#include "platform/mysql/value.h"
#include "platform/sanitize/sanitize.h"
#include "web/monitors/monitor_list.h"

namespace vorkel::web::monitors {
namespace {

namespace json = platform::json;
using platform::Result;

// Counted in bytes after sanitising, so a name of many multi-byte characters can fail below 128
// characters.
constexpr size_t kMaxNameBytes = 128;
// Longer timeouts are clamped to this value rather than rejected.
constexpr int64_t kMaxTimeoutSec = 60;

std::mutex resolver_mu;
// Guarded by resolver_mu; empty means the system resolver.
monitor::HostResolver test_resolver;

// Hands back a copy taken under the lock, so validation runs the resolver without holding the
// mutex, and a concurrent swap leaves a call already in progress unaffected.
monitor::HostResolver CurrentResolver() {
  std::scoped_lock lock(resolver_mu);
  return test_resolver;
}

// Fields are read in order; the first failing read is returned at once and leaves the later fields
// untouched.
Result<void> decodeJSON(std::string_view body, monitorPayload* p) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  const json::Value& v = *doc;
  if (auto r = json::ExpectObject(v, "monitorPayload"); !r.ok()) return r;
  if (auto r = json::GetString(v, "name", &p->Name); !r.ok()) return r;
  if (auto r = json::GetString(v, "url", &p->URL); !r.ok()) return r;
  if (auto r = json::GetString(v, "method", &p->Method); !r.ok()) return r;
  if (auto r = json::GetInt(v, "interval_sec", &p->IntervalSec); !r.ok()) return r;
  if (auto r = json::GetInt(v, "timeout_sec", &p->TimeoutSec); !r.ok()) return r;
  if (auto r = json::GetInt(v, "expected_status", &p->ExpectedStatus); !r.ok()) return r;
  if (auto r = json::GetBool(v, "follow_redirects", &p->FollowRedirects); !r.ok()) return r;
  if (auto r = json::GetString(v, "probe_node_id", &p->ProbeNodeID); !r.ok()) return r;
  // A list member, even an empty one, makes the list present; null makes it absent again.
  if (v.is_object()) {
    // Keys match case-insensitively and every match is applied in turn, so with duplicates the
    // last one decides, e.g. a list followed by null leaves the list absent.
    for (const json::Member& m : v.members()) {
      if (!platform::EqualFold(m.key, "probe_node_ids")) continue;
      if (m.value.is_null()) {
        p->ProbeNodeIDs.reset();
        continue;
      }
      // Wraps the one member in a fresh object so GetStringList checks that it is a list of
      // strings and reports errors the same way as the other fields.
      json::Value one = json::Value::Object();
      one.Set("probe_node_ids", m.value);
      std::vector<std::string> ids;
      if (auto r = json::GetStringList(one, "probe_node_ids", &ids); !r.ok()) return r;
      p->ProbeNodeIDs = std::move(ids);
    }
  }
  return platform::Ok();
}

// A non-positive interval, timeout or status from here is later replaced by its default in
// validateMonitorPayload.
int64_t formInt(platform::http::Request& r, std::string_view key) {
  return platform::mysql::ParseBase10Int64(r.FormValue(key));
}

}  // namespace

// A present list, even an empty one, takes precedence, so ["a"] with ProbeNodeID "b" gives ["a"],
// and [] gives no selection. Otherwise the single id is trimmed, and a blank one gives no
// selection.
std::vector<std::string> monitorPayload::probeNodeSelection() const {
  if (ProbeNodeIDs) return *ProbeNodeIDs;
  std::string one(platform::TrimSpace(ProbeNodeID));
  if (!one.empty()) return {one};
  return {};
}

std::vector<std::string> monitorPayload::resolvedProbeNodeIDs() const {
  return monitor::ResolveMonitorProbeNodeSelection(probeNodeSelection());
}

std::vector<std::string> resolveMonitorPayloadProbeNodes(const monitorPayload& p) {
  return p.resolvedProbeNodeIDs();
}

Result<monitorPayload> parseMonitorPayload(platform::http::Request& r) {
  monitorPayload p;
  std::string_view body = r.body;
  // An oversized body is cut, not refused; any resulting parse error comes back from decodeJSON.
  if (body.size() > kMonitorBodyLimit) body = body.substr(0, kMonitorBodyLimit);
  if (!body.empty()) {
    if (auto d = decodeJSON(body, &p); !d.ok()) return d.error();
    return p;
  }
  // An empty body: the form values, which then come from the query.
  p.Name = r.FormValue("name");
  p.URL = r.FormValue("url");
  p.Method = r.FormValue("method");
  p.IntervalSec = formInt(r, "interval_sec");
  p.TimeoutSec = formInt(r, "timeout_sec");
  p.ExpectedStatus = formInt(r, "expected_status");
  // Only the exact text "1" turns redirects on; "true" or "on" leave it false.
  p.FollowRedirects = r.FormValue("follow_redirects") == "1";
  p.ProbeNodeID = r.FormValue("probe_node_id");
  // Has separates an absent key from an empty one, giving the same present-versus-absent rule as
  // the JSON list.
  if (r.form().Has("probe_node_ids")) p.ProbeNodeIDs = r.form().All("probe_node_ids");
  return p;
}

ValidatedPayload validateMonitorPayload(monitorPayload p, const config::MonitorConfig& settings) {
  // A failure carries an empty payload and the translated text of the key; success returns an
  // empty message.
  auto fail = [](const char* key) { return ValidatedPayload{{}, i18n::T(key)}; };
  p.Name = platform::sanitize::SanitizePlainText(p.Name);
  if (p.Name.empty() || p.Name.size() > kMaxNameBytes) return fail("error_invalid_name");

  auto url = monitor::ValidateMonitorURL(p.URL, CurrentResolver());
  if (!url.ok()) {
    // The validator's error text is compared exactly: only that message selects the private-URL
    // error, and any other failure reads as an invalid URL. On success p.URL takes the validator's
    // returned form.
    return fail(url.error().message() == "private or local host not allowed" ? "error_private_url"
                                                                             : "error_invalid_url");
  }
  p.URL = *url;

  std::string method = platform::ToLowerASCII(platform::TrimSpace(p.Method));
  // Anything but "head" after trimming and lowercasing becomes GET, e.g. " Head " gives HEAD and
  // "post" gives GET.
  p.Method = method == "head" ? "HEAD" : "GET";

  // The default is filled in before the minimum check, so a default of 60 with a minimum of 300 is
  // also rejected as too short.
  if (p.IntervalSec <= 0) p.IntervalSec = settings.DefaultIntervalSec;
  if (p.IntervalSec < monitorMinIntervalSec()) return fail("error_interval_short");

  if (p.TimeoutSec <= 0) p.TimeoutSec = settings.DefaultTimeoutSec;
  if (p.TimeoutSec > kMaxTimeoutSec) p.TimeoutSec = kMaxTimeoutSec;

  // Only non-positive values are replaced; any positive status passes unchecked.
  if (p.ExpectedStatus <= 0) p.ExpectedStatus = 200;
  return ValidatedPayload{std::move(p), ""};
}

// Later CurrentResolver calls see the new resolver, while calls already running keep their copy.
void SetMonitorURLResolverForTest(monitor::HostResolver resolver) {
  std::scoped_lock lock(resolver_mu);
  test_resolver = std::move(resolver);
}

}  // namespace vorkel::web::monitors
