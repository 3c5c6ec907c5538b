/*
 * Decides whether a request goes through a proxy named in the environment, and masks URL passwords
 * for failure texts. ProxyEnvFromEnvironment reads the three variables; ProxyFor picks one by
 * scheme, skips localhost and loopback hosts, then hands the host and port to NoProxyMatches.
 * NoProxyMatches tries each NO_PROXY entry in turn as "*", then as a CIDR range, then as a plain
 * IP and then as a domain suffix. Every address is compared in ParseIP's 16-byte form, so IPv4 and
 * IPv6 share one code path. RedactURL stands apart and touches no proxy state.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/httpclient/httpclient_internal.h"

namespace vorkel::platform::httpclient::detail {
namespace {

// An empty upper-case variable falls through to the lower-case one, so "HTTP_PROXY=" does not hide
// a set "http_proxy".
std::string Getenv2(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address as 16 bytes; IPv4 in its IPv4-mapped IPv6 form.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text) {
  std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool IsV4(const std::array<unsigned char, 16>& ip) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kOne, 16) == 0;
}

// *valid tells the caller whether `cidr` was a well-formed range at all, apart from whether it
// matched, so a range that misses is not retried as a host name. An IPv4 range never matches an
// IPv6 host, or the reverse.
bool InCIDR(std::string_view cidr, const std::array<unsigned char, 16>& ip, bool* valid) {
  *valid = false;
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = ParseIP(cidr.substr(0, slash));
  std::string bits_text(cidr.substr(slash + 1));
  if (!net || bits_text.empty() || bits_text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int bits = std::atoi(bits_text.c_str());
  const bool v4 = IsV4(*net);
  if (bits > (v4 ? 32 : 128)) return false;
  *valid = true;
  if (v4 != IsV4(ip)) return false;
  if (v4) bits += 96;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  // A text with more than one colon, such as a bare "2001:db8::1", has no port part, so it is not
  // split at its last colon.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// `host` arrives lower-cased and `port` as decimal text; entries are lower-cased here, so every
// match ignores case.
bool NoProxyMatches(std::string_view no_proxy, const std::string& host, const std::string& port) {
  const auto host_ip = ParseIP(host);
  size_t start = 0;
  // `<=` lets the entry after the last comma be read; a trailing comma yields an empty entry that
  // is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool cidr_valid = false;
    if (host_ip && InCIDR(entry, *host_ip, &cidr_valid)) return true;
    if (cidr_valid) continue;
    std::string_view phost = entry, pport;
    if (!SplitHostPort(entry, &phost, &pport)) {
      phost = entry;
      pport = {};
    }
    if (phost.empty()) continue;
    if (auto ip = ParseIP(phost)) {
      if (host_ip && *ip == *host_ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    std::string domain(phost);
    // "*.example.com" and ".example.com" both become ".example.com" and match only subdomains.
    // "example.com" becomes ".example.com" with match_host set, so it matches "api.example.com"
    // and "example.com" but not "badexample.com".
    if (domain[0] == '*') domain.erase(0, 1);
    const bool match_host = domain.empty() || domain[0] != '.';
    if (match_host) domain = "." + domain;
    const bool name_ok = (host.size() >= domain.size() &&
                          host.compare(host.size() - domain.size(), domain.size(), domain) == 0) ||
                         (match_host && host == domain.substr(1));
    if (name_ok && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnvFromEnvironment() {
  return ProxyEnv{Getenv2("HTTP_PROXY", "http_proxy"), Getenv2("HTTPS_PROXY", "https_proxy"),
                  Getenv2("NO_PROXY", "no_proxy")};
}

// Schemes other than http and https never get a proxy.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     int port) {
  const std::string lower_scheme = Lower(scheme);
  std::string proxy = lower_scheme == "https"  ? env.https_proxy
                      : lower_scheme == "http" ? env.http_proxy
                                               : std::string();
  proxy = std::string(Trim(proxy));
  if (proxy.empty()) return "";
  const std::string h = Lower(Trim(host));
  if (h == "localhost") return "";
  if (auto ip = ParseIP(h); ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(env.no_proxy, h, std::to_string(port))) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace vorkel::platform::httpclient::detail
