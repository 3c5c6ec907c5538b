/*
 * Keeps one process-wide region reader behind a read-write lock and answers location lookups
 * against it. InitIPGeo resolves the two xdb paths against a root and disables a family whose file
 * is missing. It then builds a new reader and swaps it in, closing the old one. LookupIPGeo trims
 * the address and answers loopback and private addresses with fixed records without touching the
 * database. Otherwise it copies the reader reference under a shared lock, searches outside the
 * lock, and splits the region text with ParseIPRegion. The labels join country, province and city
 * with " · ", drop repeated names, and come out in Chinese or through the English name tables.
 */
#include "ipgeo/ipgeo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "config/runtime_config.h"
#include "ipgeo/ipgeo_internal.h"
#include "ipgeo/searcher_pool.h"
#include "ipgeo/xdb.h"
#include "platform/base/log.h"

namespace vorkel::ipgeo {

using platform::Logf;

namespace {

constexpr std::string_view kDefaultV4Path = "data/ip2region/ip2region_v4.xdb";
constexpr std::string_view kDefaultV6Path = "data/ip2region/ip2region_v6.xdb";
// Given to each pool's close in turn, so a reload with both families pooled can wait up to twice
// this.
constexpr auto kCloseTimeout = std::chrono::seconds(10);
constexpr std::string_view kJoin = " · ";

// The IP-database lock. Held for reading only while the reference is copied, so a search
// never holds it; held for writing while the old reader closes and the new one goes in.
std::shared_mutex ipgeo_mu;
// Shared, so a lookup that copied it keeps the old reader alive after a reload swaps it out; the
// last copy dropped frees it.
std::shared_ptr<ipgeo::Ip2Region> ipgeo_reader;  // Guarded by ipgeo_mu.

// A missing configuration counts as debug off. Only the "ready" messages depend on this; the
// warnings always log.
bool ipgeoDebugEnabled() {
  std::shared_ptr<const config::Config> cfg = config::GetConfig();
  return cfg != nullptr && cfg->App.Debug;
}

// ASCII whitespace only: Trim leaves multi-byte UTF-8 spacing in place.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only, so "local" matches "LOCAL" while other bytes pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lexical clean of a slash-separated path: repeated separators, "." and ".." resolved.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing to pop stays in a relative path and is dropped at the root: "../x"
      // stays "../x", "/../x" gives "/x", "a/./b//../c" gives "a/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A path of only dots and separators gives "/" when rooted, because out already holds "/", and
  // "." otherwise.
  return out.empty() ? "." : out;
}

// The file-system status error of `path`, or "" when the file is there.
std::string StatError(const std::string& path) {
  struct stat st;
  // Only existence is tested: a directory or an unreadable file passes here and fails later, when
  // the reader is built.
  if (::stat(path.c_str(), &st) == 0) return "";
  char buf[256];
  std::string reason = strerror_r(errno, buf, sizeof buf);
  // The system message is lower-cased at its start so it reads as a continuation after "stat
  // <path>: ".
  if (!reason.empty()) reason[0] = LowerASCII(reason[0]);
  return "stat " + path + ": " + reason;
}

std::string CurrentDir() {
  std::vector<char> buf(4096);
  // Any getcwd failure, including a directory longer than the buffer, gives "", which leaves
  // relative paths unjoined.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  return buf.data();
}

// Swaps in `next` (null removes the reader) and closes the one it replaces.
void InstallReader(std::shared_ptr<ipgeo::Ip2Region> next) {
  // New lookups wait on this lock for the whole close, up to kCloseTimeout per pool. Lookups that
  // already copied the old reader finish on it, or get empty text once its pools close.
  std::unique_lock lock(ipgeo_mu);
  if (ipgeo_reader) ipgeo_reader->CloseTimeout(kCloseTimeout);
  ipgeo_reader = std::move(next);
}

std::string JoinParts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += kJoin;
    out += p;
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string resolveIPGeoXdbPath(std::string_view root, std::string_view configured,
                                std::string_view default_path) {
  std::string_view p = Trim(configured);
  if (p.empty()) p = default_path;
  // p is non-empty here because both defaults are. For root "/srv/app", a blank path gives
  // "/srv/app/data/ip2region/ip2region_v4.xdb" and " ../db/v4.xdb" gives "/srv/db/v4.xdb".
  if (p.front() == '/' || root.empty()) return CleanPath(p);
  std::string joined(root);
  joined += '/';
  joined += p;
  return CleanPath(joined);
}

platform::Result<void> InitIPGeo(const std::string& root, const std::string& v4_path,
                                 const std::string& v6_path) {
  const std::string base = root.empty() ? CurrentDir() : root;
  std::string v4 = resolveIPGeoXdbPath(base, v4_path, kDefaultV4Path);
  std::string v6 = resolveIPGeoXdbPath(base, v6_path, kDefaultV6Path);
  // Clearing the path is what tells NewIp2RegionWithPath to build no database for that family.
  if (std::string err = StatError(v4); !err.empty()) {
    Logf("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: %s (%v)", v4, err);
    v4.clear();
  }
  if (std::string err = StatError(v6); !err.empty()) {
    Logf("warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: %s (%v)", v6, err);
    v6.clear();
  }
  // Still a success: every lookup other than loopback or private then gives the empty record.
  if (v4.empty() && v6.empty()) {
    InstallReader(nullptr);
    Logf(
        "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ "
        "后重启，或后台 IP库升级）");
    return platform::Ok();
  }
  // Built before the lock: lookups keep using the old reader meanwhile.
  auto made = ipgeo::NewIp2RegionWithPath(v4, v6);
  // Returning before InstallReader leaves the previous reader serving.
  if (!made) return made.error();
  InstallReader(std::shared_ptr<ipgeo::Ip2Region>(std::move(*made)));
  if (ipgeoDebugEnabled()) {
    if (!v4.empty() && !v6.empty()) {
      Logf("[ipgeo] ip2region v4+v6 ready: v4=%s v6=%s", v4, v6);
    } else if (!v4.empty()) {
      Logf("[ipgeo] ip2region v4 ready (v6 off): %s", v4);
    } else {
      Logf("[ipgeo] ip2region v6 ready (v4 off): %s", v6);
    }
  }
  return platform::Ok();
}

std::string normalizeLookupIP(std::string_view ip) {
  std::string_view s = Trim(ip);
  // "[::1]:8080" gives "::1". Without a "]" the text keeps its bracket, and ParseIP decides later.
  if (s.size() > 1 && s.front() == '[') {
    const size_t close = s.rfind(']');
    if (close != std::string_view::npos && close > 0) s = s.substr(1, close - 1);
  }
  return std::string(Trim(s));
}

std::pair<IPGeoInfo, bool> geoForSpecialIP(std::string_view ip) {
  auto parsed = ipgeo::ParseIP(ip);  // IPv4-mapped IPv6 comes back as its 4 IPv4 bytes
  if (!parsed) return {IPGeoInfo{}, false};
  const std::vector<uint8_t>& a = *parsed;
  bool loopback;
  bool internal;
  if (a.size() == 4) {
    loopback = a[0] == 127;
    // The mask takes 172.16 to 172.31: a second byte of 20 gives 20 & 0xf0 = 16 (internal), 32
    // gives 32 (not). Multicast counts only for 224.0.0.x.
    internal = a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 169 && a[1] == 254) || (a[0] == 224 && a[1] == 0 && a[2] == 0);
  } else {
    static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::memcmp(a.data(), kLoopback6, 16) == 0;
    // fc00::/7 (first byte 0xfc or 0xfd), fe80::/10, and multicast ff with scope nibble 2,
    // whatever its flag bits.
    internal = (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||
               (a[0] == 0xff && (a[1] & 0x0f) == 0x02);
  }
  // The fixed records fill only Country and CountryCode; the label formatters key on the code.
  if (loopback) return {IPGeoInfo{"本地", "", "", "", "LOCAL"}, true};
  if (internal) return {IPGeoInfo{"内网", "", "", "", "PRIVATE"}, true};
  return {IPGeoInfo{}, false};
}

IPGeoInfo LookupIPGeo(std::string_view ip) {
  const std::string addr = normalizeLookupIP(ip);
  if (addr.empty()) return {};
  // Checked before the reader, so these addresses resolve even with no database loaded.
  if (auto [info, special] = geoForSpecialIP(addr); special) return info;
  std::shared_ptr<ipgeo::Ip2Region> reader;
  {
    std::shared_lock lock(ipgeo_mu);
    reader = ipgeo_reader;
  }
  if (!reader) return {};
  auto region = reader->Search(std::string_view(addr));
  // Search errors, such as an unparsable address, and blank region text both give the empty
  // record; no error surfaces.
  if (!region || Trim(*region).empty()) return {};
  return ParseIPRegion(*region);
}

std::string cleanGeoField(std::string_view field) {
  std::string_view s = Trim(field);
  // Only an exact "0" is cleared: "00" or "0 x" stay.
  return s == "0" ? std::string() : std::string(s);
}

IPGeoInfo ParseIPRegion(std::string_view region) {
  std::string fields[5];
  size_t start = 0;
  // Fields past the fifth are ignored and missing ones stay empty: "a|b" fills fields 0 and 1,
  // then start becomes 4, past the size of 3, and the loop ends.
  for (int i = 0; i < 5 && start <= region.size(); ++i) {
    size_t bar = region.find('|', start);
    if (bar == std::string_view::npos) bar = region.size();
    fields[i] = cleanGeoField(region.substr(start, bar - start));
    start = bar + 1;
  }
  return IPGeoInfo{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

bool preferEnglishGeo(std::string_view locale) {
  std::string l(Trim(locale));
  // "EN_us" becomes "en-us" and prefers English; "eng" does not, being neither "en" nor "en-"
  // prefixed.
  for (char& c : l) c = c == '_' ? '-' : LowerASCII(c);
  return l == "en" || l.rfind("en-", 0) == 0;
}

std::string FormatGeoLabelLang(std::string_view locale, std::string_view country,
                               std::string_view province, std::string_view city,
                               std::string_view isp, std::string_view country_code) {
  if (preferEnglishGeo(locale)) return formatGeoLabelEN(country, province, city, isp, country_code);
  return formatGeoLabelZH(country, province, city, isp, country_code);
}

std::string formatGeoLabelZH(std::string_view country, std::string_view province,
                             std::string_view city, std::string_view /*isp*/,
                             std::string_view country_code) {
  const std::string code = Upper(Trim(country_code));
  if (code == "LOCAL") return "本地";
  if (code == "PRIVATE") return "内网";
  std::vector<std::string_view> parts;
  if (!country.empty()) parts.push_back(country);
  // "中国", "北京", "北京" gives "中国 · 北京": the city repeats the province and is dropped.
  if (!province.empty() && province != country) parts.push_back(province);
  // Compared with the province only: "中国 · 中国" for a city named as its country.
  if (!city.empty() && city != province) parts.push_back(city);
  return JoinParts(parts);
}

std::string formatGeoLabelEN(std::string_view country, std::string_view province,
                             std::string_view city, std::string_view /*isp*/,
                             std::string_view country_code) {
  const std::string code = Upper(Trim(country_code));
  if (code == "LOCAL") return "Local";
  if (code == "PRIVATE") return "Private network";
  // Names are mapped to English before the repeat checks, so a province that maps to the country's
  // English name is dropped.
  const std::string c = englishCountryName(country, country_code);
  const std::string p = englishPlaceName(province);
  const std::string t = englishPlaceName(city);
  std::vector<std::string_view> parts;
  if (!c.empty()) parts.push_back(c);
  if (!p.empty() && !geoLabelEqualFold(p, c)) parts.push_back(p);
  // The city is dropped when it matches either the province or the country, ignoring ASCII case.
  if (!t.empty() && !geoLabelEqualFold(t, p) && !geoLabelEqualFold(t, c)) parts.push_back(t);
  return JoinParts(parts);
}

std::string englishCountryName(std::string_view country, std::string_view country_code) {
  const std::string code = Upper(Trim(country_code));
  // A "0" code from the database counts as none and falls through to the name lookups.
  if (!code.empty() && code != "0") {
    const auto& names = countryNamesEN();
    if (auto it = names.find(code); it != names.end()) return it->second;
  }
  if (std::string name = englishPlaceName(country); !name.empty()) return name;
  return std::string(Trim(country));
}

std::string englishPlaceName(std::string_view name) {
  const std::string_view n = Trim(name);
  if (n.empty() || n == "0") return "";
  const auto& names = placeNamesEN();
  if (auto it = names.find(std::string(n)); it != names.end()) return it->second;
  // Longer suffixes come first, so a name ending in 壮族自治区 loses the whole suffix before 自治区 alone
  // could match.
  static constexpr std::string_view kSuffixes[] = {
      "特别行政区", "维吾尔自治区", "壮族自治区", "回族自治区", "自治区", "省", "市", "地区", "盟"};
  for (std::string_view suffix : kSuffixes) {
    // A name that is only the suffix is not stripped to an empty stem.
    if (n.size() <= suffix.size() || !EndsWith(n, suffix)) continue;
    const std::string stem(n.substr(0, n.size() - suffix.size()));
    if (auto it = names.find(stem); it != names.end()) return it->second;
  }
  // An unmatched name comes back in its own script, trimmed.
  return std::string(n);
}

bool geoLabelEqualFold(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  if (a.size() != b.size()) return false;
  // Byte-wise: non-ASCII bytes must match exactly.
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace vorkel::ipgeo
