// Steps of the probe, for the probe and its tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "monitor/probe.h"
#include "platform/httpclient/httpclient.h"

namespace vorkel::monitor::detail {

inline constexpr const char* kDefaultProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36 Vorkel/1.0";

// "HEAD" or "GET".
std::string normalizeProbeMethod(std::string_view method);

// The error type of a failed transfer, from its failure kind.
std::string classifyNetError(platform::httpclient::FailureKind kind);

// The text after `Get "url": ` in a client failure message (the whole text when it has no
// such prefix), so that nothing in the URL can look like a cause.
std::string FailureCause(std::string_view message);

// Whether a failed result is worth one more try over HTTP/1.1; `cause` is its FailureCause.
bool shouldRetryHTTP11(const ProbeResult& result, std::string_view cause);

// Whether `b` replaces the current result `a`.
bool betterProbeResult(const ProbeResult& b, const ProbeResult& a);

// "content-type" -> "Content-Type"; names with bytes outside the token set stay as they are.
std::string CanonicalHeaderKey(std::string_view name);

// The request headers of every try: User-Agent, the browser-like defaults unless a custom
// header of that name exists, then the custom headers (never "Host").
platform::httpclient::HeaderList applyProbeRequestHeaders(const std::string& user_agent,
                                                          const std::optional<HeaderMap>& headers);

}  // namespace vorkel::monitor::detail
