// Which URLs may be monitored: the monitor URL rules with the private-address guard, and the
// same guard as an address policy for the HTTP client, so a probe can never connect to an
// address that the rules refuse (after a redirect or a changed DNS answer included).
//
// Everything here keeps no state and may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/httpclient/httpclient.h"

namespace vorkel::monitor {

// Resolves a host name to all its IPv4 and IPv6 addresses (text form). Errors carry the
// resolver's own message ("lookup example.invalid: no such host").
using HostResolver =
    std::function<platform::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo), as HostResolver.
platform::Result<std::vector<std::string>> SystemResolveHost(const std::string& host);

// Checks a monitor URL and returns it normalised (trimmed, scheme in lower case, the rest as
// parsed). Errors, the first that applies: "invalid monitor url" (blank, over 2048 bytes,
// unparsable, not http or https, no host), "private or local host not allowed", "dns lookup
// failed: " followed by the resolver's message, "dns lookup empty". Names are resolved with
// `resolve`, the system resolver when it is empty.
platform::Result<std::string> ValidateMonitorURL(std::string_view raw,
                                                 const HostResolver& resolve = {});

// True for loopback, link-local unicast and multicast, private-network and unspecified
// addresses (an IPv4-mapped IPv6 address counts as its IPv4 address). Text that is no IP
// address gives false.
bool isPrivateIP(std::string_view ip);

// The private-address guard for a host name or address literal (no brackets), with the
// errors of ValidateMonitorURL.
platform::Result<void> checkHostNotPrivate(std::string_view host, const HostResolver& resolve);

// The guard at connect time: refuses every private address with "private or local host not
// allowed". Connections to a configured proxy are the operator's choice and pass.
platform::httpclient::AddressPolicy MonitorAddressPolicy();

}  // namespace vorkel::monitor
