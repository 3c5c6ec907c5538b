/*
 * Applies the download-address rule: a URL is parsed, its scheme and port are checked, and its
 * host is admitted either by an exact match with the build's official hosts or by resolving it and
 * refusing any loopback, private or special address. Addresses are sorted with inet_pton and fixed
 * IPv4 and IPv6 prefix tables. A download guard shares one locked flag between its redirect check
 * and its address policy, so each connection is judged by the host of the hop it belongs to. Tests
 * can swap the system resolver.
 */
#include "hub/download_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/official_hub.h"
#include "config/product.h"
#include "platform/base/text.h"
#include "platform/url/url.h"

namespace vorkel::hub {
namespace {

using platform::Error;
using platform::Result;

std::mutex resolver_mu;
// Empty means the system resolver is used.
monitor::HostResolver test_resolver;  // guarded by resolver_mu

Result<std::vector<std::string>> Resolve(const std::string& host) {
  monitor::HostResolver r;
  {
    std::scoped_lock lock(resolver_mu);
    // Copied under the lock and called after the lock is released, so a slow lookup never holds
    // resolver_mu.
    r = test_resolver;
  }
  return r ? r(host) : monitor::SystemResolveHost(host);
}

bool InV4(uint32_t ip, uint32_t net, int bits) {
  // A zero-bit prefix is handled on its own because shifting a 32-bit value by 32 is undefined;
  // /10 gives the mask 0xFFC00000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

bool V4Special(uint32_t ip) {
  struct Range {
    uint32_t net;
    int bits;
  };
  // Networks are in host byte order, which is why callers pass ntohl of the address.
  static constexpr std::array<Range, 9> kRanges = {{
      {0x00000000, 8},   // this network, unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xE0000000, 24},  // link-local multicast
      {0xFFFFFFFF, 32},  // broadcast
  }};
  return std::any_of(kRanges.begin(), kRanges.end(),
                     [&](const Range& r) { return InV4(ip, r.net, r.bits); });
}

bool PrefixIs(const unsigned char* a, std::initializer_list<unsigned char> prefix, int bits) {
  int i = 0;
  for (unsigned char p : prefix) {
    // take is the number of prefix bits that fall in this byte: a 7-bit prefix on 0xFC masks with
    // 0xFE, and for fe80::/10 the second byte masks with 0xC0.
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

bool V6Special(const unsigned char* a) {
  static const unsigned char kZero[16] = {};
  // The first 15 bytes are zero and the last is 0 or 1.
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // ::, ::1
  // ::ffff:a.b.c.d
  if (std::memcmp(a, kZero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF) {
    return V4Special(uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 | uint32_t{a[14]} << 8 | a[15]);
  }
  if (PrefixIs(a, {0xFC}, 7)) return true;                 // unique local
  if (PrefixIs(a, {0xFE, 0x80}, 10)) return true;          // link-local
  if (PrefixIs(a, {0xFE, 0xC0}, 10)) return true;          // site-local
  // Multicast whose scope nibble is 2.
  if (a[0] == 0xFF && (a[1] & 0x0F) == 0x02) return true;  // link-local multicast
  if (PrefixIs(a, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return true;  // NAT64
  if (PrefixIs(a, {0x20, 0x02}, 16)) return true;                                      // 6to4
  return false;
}

// The host of a URL or address, lower case, without port or brackets.
std::string HostOf(std::string_view address) {
  std::string_view trimmed = platform::TrimSpace(address);
  if (trimmed.empty()) return "";
  auto u = platform::url::Parse(trimmed);
  // Text that does not parse or has no host gives "", and Hostname drops the port and the
  // brackets.
  if (!u || u->host.empty()) return "";
  return platform::ToLower(u->Hostname());
}

bool IsAllowedHost(const std::string& host) {
  std::vector<std::string> hosts = officialOTAAllowedHosts();
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// A port, when given, is a number from 1 to 65535.
bool PortOK(const std::string& port) {
  if (port.empty()) return true;
  // More than five characters is refused before the loop runs, so the int cannot overflow; "0" and
  // "65536" fail the range test.
  if (port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

struct GuardState {
  std::mutex mu;
  // Whether the host of the current hop is an allowed host.
  bool host_allowed = false;  // guarded by mu
};

}  // namespace

bool ipIsPrivateOrSpecial(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return V4Special(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return V6Special(v6.s6_addr);
  // Text that is neither an IPv4 nor an IPv6 address counts as special.
  return true;
}

bool otaHostIsPrivateOrLoopback(std::string_view host_in) {
  std::string host = platform::ToLower(platform::TrimSpace(host_in));
  // Empty hosts and hosts with a zone id are treated as local without any lookup.
  if (host.empty() || host.find('%') != std::string::npos) return true;
  if (host == "localhost" || platform::HasSuffix(host, ".localhost")) return true;
  in_addr v4{};
  in6_addr v6{};
  // Literal addresses are judged directly and are never resolved.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return ipIsPrivateOrSpecial(host);
  }
  auto addrs = Resolve(host);
  // A failed lookup or an empty answer counts as local, and one special address among several
  // refuses the name.
  if (!addrs || addrs->empty()) return true;
  return std::any_of(addrs->begin(), addrs->end(),
                     [](const std::string& a) { return ipIsPrivateOrSpecial(a); });
}

std::vector<std::string> officialOTAAllowedHosts() {
  const config::BuildSettings& build = config::GetBuildSettings();
  std::vector<std::string> sources = {config::OfficialHubPublicURL(), config::GetBrandURL(),
                                      build.MakerSiteURL, build.PublisherSiteURL};
  // Each comma-separated development URL is a separate source; blank pieces give an empty host and
  // are skipped below.
  for (const std::string& dev : platform::Split(build.DevHubURLs, ",")) sources.push_back(dev);
  std::vector<std::string> hosts;
  for (const std::string& s : sources) {
    std::string host = HostOf(s);
    // Duplicates are dropped while keeping the first-seen order.
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

bool isAllowedOTAPackageURL(std::string_view raw) {
  auto u = platform::url::Parse(platform::TrimSpace(raw));
  if (!u || u->host.empty()) return false;
  if (u->scheme != "https" && u->scheme != "http") return false;
  if (!PortOK(u->Port())) return false;
  std::string host = platform::ToLower(u->Hostname());
  if (host.empty()) return false;
  // An allowed host passes without resolving; any other host must resolve only to public
  // addresses.
  if (IsAllowedHost(host)) return true;
  return !otaHostIsPrivateOrLoopback(host);
}

DownloadGuard NewDownloadGuard(std::string_view url) {
  auto state = std::make_shared<GuardState>();
  // The flag starts from the first URL's host and follows each accepted redirect.
  state->host_allowed = IsAllowedHost(HostOf(url));
  DownloadGuard guard;
  guard.check_redirect = [state](const std::string& target, int) -> Result<void> {
    // Every redirect target must pass the whole rule before the flag is moved to that target's
    // host.
    if (!isAllowedOTAPackageURL(target)) return Error("redirect to a refused download address");
    std::scoped_lock lock(state->mu);
    state->host_allowed = IsAllowedHost(HostOf(target));
    return platform::Ok();
  };
  guard.address_policy = [state](const platform::httpclient::ConnectAddress& a) -> Result<void> {
    // Connections to a configured proxy pass before the flag is read.
    if (a.proxy) return platform::Ok();
    {
      std::scoped_lock lock(state->mu);
      // An allowed host may connect to any address, private ones included.
      if (state->host_allowed) return platform::Ok();
    }
    // Otherwise the address actually being connected to is tested, not the one seen when the URL
    // was checked.
    if (ipIsPrivateOrSpecial(a.ip)) return Error("private or local download address refused");
    return platform::Ok();
  };
  return guard;
}

void SetHubResolverForTest(monitor::HostResolver resolve) {
  std::scoped_lock lock(resolver_mu);
  test_resolver = std::move(resolve);
}

}  // namespace vorkel::hub
