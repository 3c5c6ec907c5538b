/*
 * Writes Cookie values as Set-Cookie lines, reads the name=value pairs of Cookie request headers,
 * and converts between Unix seconds and HTTP date text. Both directions use the byte rules of
 * IsTokenChar and ValidValueByte: writing strips bad bytes from values and gives up on a bad name,
 * while reading skips any pair that breaks the rules.
 */
#include "platform/http/cookie.h"

#include <time.h>

#include <cstring>

namespace vorkel::platform::http {
namespace {

bool IsTokenChar(unsigned char c) {
  // The range check runs first, so NUL never reaches strchr, which would match the string's
  // terminator; the list then excludes the separator characters.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool ValidPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Invalid bytes are dropped rather than rejected, so a value "a;b" is written as "ab".
std::string Keep(std::string_view s, bool (*valid)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) {
    if (valid(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting at '.' makes a leading hyphen fail in the same way as a hyphen right after a dot.
  char last = '.';
  bool letter = false;
  size_t part = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-' || part == 0 || part > 63) return false;
      part = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && part <= 63 && letter;
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The <= lets an empty final part be seen, so "1.2.3." fails; each part is 1 to 3 digits, has no
  // leading zero unless it is just "0", and is at most 255.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr int64_t kYear1601 = -11644473600;  // 1601-01-01T00:00:00Z

}  // namespace

std::string Cookie::String() const {
  if (!ValidCookieName(name)) return "";
  std::string out = name;
  out.push_back('=');
  std::string v = Keep(value, ValidValueByte);
  // A value containing a space or comma is quoted: "a b" becomes "\"a b\"".
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!path.empty()) out += "; Path=" + Keep(path, ValidPathByte);
  if (!domain.empty() && (IsDomainName(domain) || IsIPv4(domain))) {
    out += "; Domain=";
    out += domain.front() == '.' ? domain.substr(1) : domain;
  }
  if (expires && *expires >= kYear1601) out += "; Expires=" + FormatHTTPDate(*expires);
  // Zero omits the attribute, while any negative value is written as Max-Age=0.
  if (max_age > 0) {
    out += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

void AddSetCookie(Header& header, const Cookie& cookie) {
  std::string line = cookie.String();
  if (!line.empty()) header.Add("Set-Cookie", std::move(line));
}

std::vector<Cookie> ReadCookies(const Header& header) {
  std::vector<Cookie> out;
  for (const std::string& line_value : header.Values("Cookie")) {
    std::string_view line = TrimSpace(line_value);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimSpace(part.substr(0, eq));
      // A part without "=" yields an empty value; the value is not trimmed, so "a= b" keeps " b".
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      if (!ValidCookieName(name)) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (unsigned char c : value) ok = ok && ValidValueByte(c);
      // A bad value drops only this pair; the other pairs on the line are still read.
      if (!ok) continue;
      Cookie c;
      c.name = std::string(name);
      c.value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // Example: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // The copy gives strptime the terminated string it needs; a form counts only if it consumes the
  // whole text, and timegm reads the fields as UTC.
  std::string s(text);
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace vorkel::platform::http
