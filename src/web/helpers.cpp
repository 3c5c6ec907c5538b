/*
 * Converts database cells into the text and integers the handlers use, and reads client addresses
 * from a request. getClientIP takes forwarding headers as sent, while limitClientIP consults them
 * only when the peer is a loopback address. SplitHost strips the port for both address paths.
 * adminIsAjax and safeRedirect are standalone request checks.
 */
#include "web/helpers.h"

#include <arpa/inet.h>
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/http/request.h"

namespace vorkel::web {

namespace {

using platform::mysql::Value;

// A float32 prints with the digits that identify it as a float32 ("0.1", not the digits of
// the nearest double); reading those digits back as a double and printing that gives them.
std::string FormatFloat32V(float f) {
  if (!std::isfinite(f)) return platform::FormatFloatV(f);
  char buf[64];
  // Scientific to_chars without a precision writes a float's shortest round-trip digits: 0.1f
  // gives "1e-01". strtod reads that as the double 0.1, which prints as "0.1" instead of
  // 0.10000000149011612.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  *res.ptr = '\0';
  return platform::FormatFloatV(std::strtod(buf, nullptr));
}

// Go's time.Time.String for the local time zone.
std::string FormatDateTime(const platform::mysql::DateTime& t) {
  // A date whose year, month and day are all zero prints as the zero time.
  if (t.year == 0 && t.month == 0 && t.day == 0) return "0001-01-01 00:00:00 +0000 UTC";
  std::string out = platform::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                                      t.hour, t.minute, t.second);
  if (t.microsecond != 0) {
    std::string frac = platform::Sprintf("%06d", t.microsecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  time_t unix = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&unix, &local);
  // tm_gmtoff is seconds east of UTC. For example, -19800 gives sign '-', 19800/3600 = 5 hours and
  // 19800/60%60 = 30 minutes, so "-0530".
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += platform::Sprintf(" %c%02d%02d %s", sign, static_cast<int>(offset / 3600),
                           static_cast<int>(offset / 60 % 60),
                           local.tm_zone != nullptr ? local.tm_zone : "");
  return out;
}

// strconv.ParseInt(s, 10, 64): sign and digits only; beyond the range the nearest limit.
int64_t ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // The magnitude limit is one larger for negatives, so "-9223372036854775808" parses exactly: the
  // unsigned 0 - 2^63 casts to the int64 minimum.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    // A non-digit anywhere, even after an overflow, makes the whole text 0. Digits after an
    // overflow are still checked but no longer added.
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Keeps n*10+digit within the limit. With limit 9223372036854775807 and n
      // 922337203685477580, digit 7 gives (limit-7)/10 = n and is accepted, but digit 8 gives
      // 922337203685477579 < n, so it overflows.
      if (n > (limit - digit) / 10) {
        overflow = true;
      } else {
        n = n * 10 + digit;
      }
    }
  }
  if (overflow) n = limit;
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  // As a double 9223372036854775807.0 is 2^63, so these tests catch every value outside the int64
  // range before the cast.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// net.SplitHostPort's host part, or nullopt when `hostport` does not split.
std::optional<std::string> SplitHost(std::string_view hostport) {
  // The last colon separates the port, and a bracketed host must close right before it. So
  // "[::1]:80" gives "::1", while "::1" fails because its host part ":" holds a colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    if (hostport.substr(1).find('[') != std::string_view::npos) return std::nullopt;
    if (hostport.substr(end + 1).find(']') != std::string_view::npos) return std::nullopt;
  } else {
    host = hostport.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    if (hostport.substr(colon).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

bool adminIsAjax(platform::http::Request& r) {
  if (r.header.Get("X-Requested-With") == "XMLHttpRequest") return true;
  if (r.FormValue("_ajax") == "1") return true;
  return platform::Contains(r.header.Get("Accept"), "application/json");
}

std::string toString(const Value& cell) {
  switch (cell.kind()) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kFloat32:
      return FormatFloat32V(cell.float32());
    case Value::Kind::kFloat64:
      return platform::FormatFloatV(cell.float64());
    case Value::Kind::kDateTime:
      return FormatDateTime(cell.datetime());
    default:
      return cell.ToText();
  }
}

int64_t toInt64(const Value& cell) {
  switch (cell.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kInt64:
      return cell.int64();
    case Value::Kind::kFloat32:
      return TruncateDouble(cell.float32());
    case Value::Kind::kFloat64:
      return TruncateDouble(cell.float64());
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return ParseDecimal(cell.text());
    default:
      // Other kinds go through toString. A date-time or boolean text holds a non-digit, so it
      // gives 0.
      return ParseDecimal(toString(cell));
  }
}

std::string getClientIP(const platform::http::Request& r) {
  const std::string forwarded_header = r.header.Get("X-Forwarded-For");
  std::string_view forwarded = platform::TrimSpace(forwarded_header);
  if (!forwarded.empty()) {
    return std::string(platform::TrimSpace(forwarded.substr(0, forwarded.find(','))));
  }
  std::string real_ip(platform::TrimSpace(r.header.Get("X-Real-IP")));
  if (!real_ip.empty()) return real_ip;
  std::optional<std::string> host = SplitHost(platform::TrimSpace(r.remote_addr));
  return host ? *host : r.remote_addr;
}

namespace {

std::string PeerHost(const platform::http::Request& r) {
  std::optional<std::string> host = SplitHost(platform::TrimSpace(r.remote_addr));
  return host ? *host : r.remote_addr;
}

bool IsLoopbackHost(const std::string& host) {
  unsigned char b[16];
  // Any 127.x.x.x counts, as do ::1 and the mapped ::ffff:127.x.x.x. A host name, or anything else
  // inet_pton cannot read, gives false.
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kLoopback, 16) == 0) return true;
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

}  // namespace

std::string limitClientIP(const platform::http::Request& r) {
  std::string peer = PeerHost(r);
  if (!IsLoopbackHost(peer)) return peer;
  // Every X-Forwarded-For header line is read, not just the first. The walk starts at the last
  // line and, within a line, at the last item, skipping blank items such as the trailing one of
  // "a, ".
  const std::vector<std::string>& forwarded = r.header.Values("X-Forwarded-For");
  for (auto value = forwarded.rbegin(); value != forwarded.rend(); ++value) {
    std::string_view rest(*value);
    while (!rest.empty()) {
      const size_t comma = rest.rfind(',');
      std::string_view item =
          platform::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!item.empty()) return std::string(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    }
  }
  std::string real_ip(platform::TrimSpace(r.header.Get("X-Real-IP")));
  return real_ip.empty() ? peer : real_ip;
}

std::string safeRedirect(std::string_view target) {
  std::string_view t = platform::TrimSpace(target);
  if (t.empty() || t[0] != '/') return "";
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return "";
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return "";
  }
  return std::string(t);
}

}  // namespace vorkel::web
