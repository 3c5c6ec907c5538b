// Pieces of the HTTP client that its tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::platform::httpclient::detail {

// The proxy variables as read from the environment (upper case before lower case).
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};
ProxyEnv ProxyEnvFromEnvironment();

// The proxy for a request to `scheme`://`host`:`port`, or "" to connect directly. `host` is
// without IPv6 brackets. Localhost and loopback addresses are never proxied; NO_PROXY holds
// comma-separated entries: "*", IP addresses, CIDR ranges, domain names (the name and its
// subdomains; with a leading "." or "*." only subdomains), each optionally with a port.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);

// `url` with the password of any user information replaced by "***", for failure texts.
std::string RedactURL(std::string_view url);

}  // namespace vorkel::platform::httpclient::detail
