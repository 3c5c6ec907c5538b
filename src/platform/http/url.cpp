/*
 * Percent-escapes request paths, checks that an already escaped path holds only allowed bytes, and
 * turns a request path into a rooted, cleaned form that keeps a trailing slash.
 */
#include "platform/http/url_internal.h"

#include "platform/fs/fs.h"

namespace vorkel::platform::http::detail {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool ShouldEscapeInPath(unsigned char c) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high and low four bits become two uppercase hex digits, so a space (0x20) becomes "%20".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string EscapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscapeInPath(c)) {
      AppendHex(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      // These bytes, '%' included, are accepted as they stand; any other byte passes only where
      // EscapePath would leave it unescaped.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

std::string CleanRequestPath(std::string_view p) {
  // An empty path becomes the root, and a path without a leading slash is rooted first: "a/b"
  // becomes "/a/b".
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : std::string("/").append(p);
  std::string cleaned = fs::Clean(rooted);
  // A trailing slash in the input is kept, except when the result is the root itself, which would
  // otherwise become "//".
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

}  // namespace vorkel::platform::http::detail
