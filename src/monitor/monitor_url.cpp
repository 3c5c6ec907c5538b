/*
 * Decides whether a monitor URL may be probed. ValidateMonitorURL parses and normalises the URL,
 * then checkHostNotPrivate refuses localhost names, private address literals and any name whose
 * resolved addresses include a private one. isPrivateIP classifies text addresses through ParseIP
 * and the byte-level PrivateV4 and PrivateV6 tests. MonitorAddressPolicy applies the same test to
 * each address the HTTP client connects to.
 */
#include "monitor/monitor_url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

#include "platform/base/text.h"
#include "platform/url/url.h"

namespace vorkel::monitor {
namespace {

using platform::Error;
using platform::Result;

constexpr size_t kMaxMonitorURLBytes = 2048;

const Error& InvalidURL() {
  // The error is allocated once and never freed, so the returned reference stays valid even during
  // static destruction.
  static const Error* err = new Error("invalid monitor url");
  return *err;
}

const Error& PrivateHost() {
  static const Error* err = new Error("private or local host not allowed");
  return *err;
}

bool PrivateV4(const unsigned char* b) {
  if (b[0] == 127 || b[0] == 10) return true;               // loopback, private
  if (b[0] == 169 && b[1] == 254) return true;              // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;   // link-local multicast
  // The mask keeps the top four bits of the second byte. For example, 172.31 (0x1f) matches and
  // 172.32 (0x20) does not.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;      // 172.16.0.0/12
  if (b[0] == 192 && b[1] == 168) return true;              // 192.168.0.0/16
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;  // unspecified
}

bool PrivateV6(const unsigned char* b) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return PrivateV4(b + 12);
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10
  // Any multicast address with link-local scope matches, whatever its flag bits are.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;    // link-local multicast
  // The 0xfe mask lets both 0xfc and 0xfd through, which covers fc00::/7.
  return (b[0] & 0xfe) == 0xfc;                              // fc00::/7
}

// Parses an IP literal; family 0 when `s` is none.
int ParseIP(std::string_view s, unsigned char out[16]) {
  // The copy gives inet_pton a NUL-terminated string. IPv4 is tried first, and only the dotted
  // four-part form passes.
  std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) return AF_INET6;
  return 0;
}

}  // namespace

Result<std::vector<std::string>> SystemResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing each address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Both codes mean the name has no addresses, so they get the same message.
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return platform::Errorf("lookup %s: no such host", host);
    }
    return platform::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    // The set drops repeated addresses, while out keeps the resolver's order.
    if (seen.insert(buf).second) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

bool isPrivateIP(std::string_view ip) {
  unsigned char b[16] = {};
  switch (ParseIP(ip, b)) {
    case AF_INET:
      return PrivateV4(b);
    case AF_INET6:
      return PrivateV6(b);
    default:
      return false;
  }
}

Result<void> checkHostNotPrivate(std::string_view raw_host, const HostResolver& resolve) {
  const std::string host = platform::ToLower(platform::TrimSpace(raw_host));
  // Local names are refused by name alone, without any lookup.
  if (host == "localhost" || platform::HasSuffix(host, ".localhost")) return PrivateHost();
  unsigned char b[16] = {};
  // A literal address is judged as it stands and is never resolved.
  if (ParseIP(host, b) != 0) {
    if (isPrivateIP(host)) return PrivateHost();
    return platform::Ok();
  }
  auto addrs = resolve ? resolve(host) : SystemResolveHost(host);
  if (!addrs) return platform::Errorf("dns lookup failed: %w", addrs.error());
  if (addrs->empty()) return Error("dns lookup empty");
  for (const std::string& a : *addrs) {
    if (isPrivateIP(a)) return PrivateHost();
  }
  return platform::Ok();
}

Result<std::string> ValidateMonitorURL(std::string_view raw, const HostResolver& resolve) {
  std::string_view trimmed = platform::TrimSpace(raw);
  // The length limit applies to the trimmed text.
  if (trimmed.empty() || trimmed.size() > kMaxMonitorURLBytes) return InvalidURL();
  auto parsed = platform::url::Parse(trimmed);
  if (!parsed) return InvalidURL();
  platform::url::URL u = std::move(parsed).value();
  u.scheme = platform::ToLowerASCII(u.scheme);
  if (u.scheme != "http" && u.scheme != "https") return InvalidURL();
  // Both the host part and the host name without its port must be non-empty.
  if (u.host.empty() || u.Hostname().empty()) return InvalidURL();
  if (auto ok = checkHostNotPrivate(u.Hostname(), resolve); !ok) return ok.error();
  // The URL is rebuilt from the parsed form, so the result carries the lowercased scheme.
  return u.String();
}

platform::httpclient::AddressPolicy MonitorAddressPolicy() {
  return [](const platform::httpclient::ConnectAddress& a) -> Result<void> {
    // Connections through a proxy skip the check, since the address being connected to is then the
    // proxy's.
    if (!a.proxy && isPrivateIP(a.ip)) return PrivateHost();
    return platform::Ok();
  };
}

}  // namespace vorkel::monitor
