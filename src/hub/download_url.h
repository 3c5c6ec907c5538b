// Which download addresses the hub may name: plain HTTP or HTTPS, and either one of the
// official hosts or a host that is neither local nor private. The same rule guards every
// connection a download makes (redirect hops included), so a name that resolves to a public
// address for the check cannot lead the download to a private one.
//
// Thread-safe; nothing is cached between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/monitor_url.h"
#include "platform/httpclient/httpclient.h"

namespace vorkel::hub {

// True for text that is no IP address, and for loopback, private, shared (100.64.0.0/10),
// link-local unicast and multicast, "this network" (0.0.0.0/8), broadcast, site-local
// (fec0::/10), NAT64 (64:ff9b::/96), 6to4 (2002::/16) and unspecified addresses; an IPv4-mapped
// IPv6 address counts as its IPv4 address.
bool ipIsPrivateOrSpecial(std::string_view address);

// "localhost" and names under ".localhost", special literal addresses, names that do not
// resolve (or resolve to nothing) and names with any special address. A zone id ("%eth0")
// always counts as local.
bool otaHostIsPrivateOrLoopback(std::string_view host);

// The hosts admitted whatever they resolve to, lower case without port: the hub address, the
// brand site, both official hub sites and the development hub addresses of the build.
std::vector<std::string> officialOTAAllowedHosts();

// The download-address rule.
bool isAllowedOTAPackageURL(std::string_view url);

// The rule at connect time for one download: hand both to the request and the client. The
// redirect check vets each target before it is requested; the address policy refuses special
// addresses unless the current hop's host is an allowed host. Connections to a configured
// proxy are the operator's choice and pass.
struct DownloadGuard {
  platform::httpclient::RedirectCheck check_redirect;
  platform::httpclient::AddressPolicy address_policy;
};
// REQUIRES: isAllowedOTAPackageURL(url).
DownloadGuard NewDownloadGuard(std::string_view url);

// Replaces the name resolver of the rule (an empty function restores the system's). Tests only.
void SetHubResolverForTest(monitor::HostResolver resolve);

}  // namespace vorkel::hub
