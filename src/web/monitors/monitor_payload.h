// The body of a monitor create or update request: decoding (JSON, or form values from the
// query when the body is empty), validation and cleaning against the monitor settings, and
// the probe nodes it asks for. Stateless and thread-safe, apart from the test resolver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitor/monitor_url.h"
#include "platform/base/error.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web::monitors {

// Bodies are read up to this many bytes; the rest is ignored.
inline constexpr size_t kMonitorBodyLimit = 65536;

struct monitorPayload {
  std::string Name;
  std::string URL;
  std::string Method;
  int64_t IntervalSec = 0;
  int64_t TimeoutSec = 0;
  int64_t ExpectedStatus = 0;
  bool FollowRedirects = false;
  std::string ProbeNodeID;
  // Absent (nullopt) and present but empty differ.
  std::optional<std::vector<std::string>> ProbeNodeIDs;

  // The node ids asked for: the list when present, else the trimmed ProbeNodeID when not
  // blank, else none.
  std::vector<std::string> probeNodeSelection() const;
  // probeNodeSelection resolved: trimmed, unique, sorted; {"local"} when empty.
  std::vector<std::string> resolvedProbeNodeIDs() const;
};

// Decodes the request body (at most kMonitorBodyLimit bytes) as JSON: keys match fields in
// any letter case, the last matching key wins, null leaves a field alone, unknown keys are
// ignored; text or a fraction for a number is an error. An empty body reads the form values
// of the query instead. Errors are the JSON reader's own texts.
platform::Result<monitorPayload> parseMonitorPayload(platform::http::Request& r);

struct ValidatedPayload {
  monitorPayload payload;  // cleaned, when error is empty
  std::string error;       // the message of the first failure, translated
};
// Cleans and checks in order: name (tags removed, 1..128 bytes), URL rules, method (HEAD or
// GET), interval (default for 0 or less, then not below the minimum), time-out (default
// for 0 or less, at most 60) and expected status (200 for 0 or less). `settings` is the
// effective monitor configuration.
ValidatedPayload validateMonitorPayload(monitorPayload p, const config::MonitorConfig& settings);

// The node ids of the payload, resolved (always {"local"} on this system).
std::vector<std::string> resolveMonitorPayloadProbeNodes(const monitorPayload& p);

// Replaces the resolver the URL rules use (nullptr restores the system resolver), so tests
// never look names up on the network. Tests only.
void SetMonitorURLResolverForTest(monitor::HostResolver resolver);

}  // namespace vorkel::web::monitors
