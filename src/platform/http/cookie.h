// Cookies: the Set-Cookie writer and the parser of request Cookie headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header.h"

namespace vorkel::platform::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  Cookie() = default;
  Cookie(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}

  std::string name;
  std::string value;
  std::string path;    // Written when not empty; bytes outside 0x20..0x7e and ";" dropped.
  std::string domain;  // Written when a valid host name or IPv4 address; a leading "." dropped.
  // Unix seconds; written as an HTTP date when set and not before the year 1601.
  std::optional<int64_t> expires;
  // 0: no Max-Age; above 0: Max-Age=n; below 0: Max-Age=0 (delete now).
  int64_t max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;

  // The Set-Cookie line. The value loses every byte a cookie value may not hold
  // (controls, non-ASCII, '"', ';', '\\') and is quoted when it holds a space or a comma.
  // An invalid name gives "".
  std::string String() const;
};

// Adds the cookie as its own Set-Cookie header value; nothing when String() is empty.
void AddSetCookie(Header& header, const Cookie& cookie);

// The cookies of the request's Cookie headers, in the order sent; pairs with an invalid
// name or value are skipped and quotes around a value removed.
std::vector<Cookie> ReadCookies(const Header& header);

// "Mon, 02 Jan 2006 15:04:05 GMT" for Unix seconds.
std::string FormatHTTPDate(int64_t unix_seconds);
// Reads the three HTTP date forms; nullopt when `text` is none of them.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace vorkel::platform::http
