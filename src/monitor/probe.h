// The HTTP probe: one call checks one monitor URL from the server itself and classifies the
// outcome. Also the reader of a monitor's stored custom headers.
//
// The engine talks to a Prober so its tests can pass a fake; HTTPProber is the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/monitor_url.h"
#include "platform/httpclient/httpclient.h"

namespace vorkel::monitor {

// The outcome of one probe (or of one try within it).
struct ProbeResult {
  int StatusCode = 0;        // status of the deciding response; 0 when none arrived
  int64_t ResponseMs = 0;    // wall time of the whole probe, all tries and pauses included
  bool IsUp = false;         // the status matched the expected status
  std::string ErrorType;     // "" when up; "unexpected_status", "request_error", "timeout",
                             // "dns_error", "ssl_error", "connection_refused", "connection_error"
  std::string ErrorMessage;  // the failure text; "" when up and for "unexpected_status"

  bool operator==(const ProbeResult&) const = default;
};

using HeaderMap = std::map<std::string, std::string>;

// The custom headers stored in a monitor's custom_headers column. The trimmed text must be a
// JSON object whose values are all strings; "", "<nil>", null and anything else give none.
std::optional<HeaderMap> ParseCustomHeadersJSON(std::string_view text);

class Prober {
 public:
  virtual ~Prober() = default;

  // Checks `url` with HEAD when `method` is "HEAD" (trimmed, any case), else GET. Each try is
  // bounded by `timeout_sec` (30 when 0 or less, at most 60); HEAD falls back to GET where
  // servers refuse it, a broken HTTP/2 link is retried over HTTP/1.1, and a transient failure
  // once more after a short pause. Never fails: every failure is a result. Blocks for the
  // whole probe. Thread-safe.
  virtual ProbeResult ProbeHTTPWithOptions(const std::string& method, const std::string& url,
                                           const std::string& user_agent, int64_t timeout_sec,
                                           bool follow_redirects, int64_t expected_status,
                                           const std::optional<HeaderMap>& headers) = 0;
};

struct HTTPProberOptions {
  // Checked for every address a probe connects to. Default: the monitor URL rule's guard.
  // Tests of local targets clear it.
  platform::httpclient::AddressPolicy address_policy = MonitorAddressPolicy();
  // Trust only this PEM file instead of the system roots (tests). Default: system roots.
  std::string ca_file;
  // The pause before the transient retry. Default 400 ms.
  std::chrono::milliseconds retry_pause{400};
  // Bounds each TCP connect and TLS handshake. Default 15 s.
  std::chrono::milliseconds connect_timeout{15000};
};

// The probe over libcurl. Each of its two transports (HTTP/2-capable and HTTP/1.1-only) is
// made on first use and shares DNS answers, TLS sessions and connections between the probes;
// clients are kept for reuse, so a worker thread keeps using one per transport.
// Thread-safe.
class HTTPProber final : public Prober {
 public:
  explicit HTTPProber(HTTPProberOptions options = {});
  ~HTTPProber() override;
  HTTPProber(const HTTPProber&) = delete;
  HTTPProber& operator=(const HTTPProber&) = delete;

  ProbeResult ProbeHTTPWithOptions(const std::string& method, const std::string& url,
                                   const std::string& user_agent, int64_t timeout_sec,
                                   bool follow_redirects, int64_t expected_status,
                                   const std::optional<HeaderMap>& headers) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide HTTPProber with default options, made on first use.
Prober& DefaultProber();

// DefaultProber().ProbeHTTPWithOptions(...).
ProbeResult ProbeHTTPWithOptions(const std::string& method, const std::string& url,
                                 const std::string& user_agent, int64_t timeout_sec,
                                 bool follow_redirects, int64_t expected_status,
                                 const std::optional<HeaderMap>& headers);

}  // namespace vorkel::monitor
