// Request and value helpers shared by the handlers: the AJAX test of the admin forms, the
// conversions of database cells to text and integers, the client address and the guard
// for redirect targets. Stateless and thread-safe; none of them fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mysql/value.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// True when the first X-Requested-With value is exactly "XMLHttpRequest", the request value
// "_ajax" (form body, then query) is exactly "1", or the first Accept value contains
// "application/json". Parses the request's forms.
bool adminIsAjax(platform::http::Request& r);

// A cell as text: null gives "", text and bytes themselves, integers in decimal, booleans
// "true"/"false", floats in the shortest exact digits (exponent form below 1e-4 and from
// 1e6: 1234567.0 gives "1.234567e+06"), a date-time as "2006-01-02 15:04:05 -0700 MST".
std::string toString(const platform::mysql::Value& cell);

// A cell as an integer: null gives 0, integers themselves, floats truncated toward zero
// (clamped to the 64-bit range, NaN 0), texts parsed as a signed base-10 integer without
// blanks (0 when they do not parse, the nearest limit beyond the range); any other value
// through toString and the same parse.
int64_t toInt64(const platform::mysql::Value& cell);

// The client's address: the first comma-separated item of the first X-Forwarded-For value
// (trimmed, even when that item is empty) when that value is not blank; else X-Real-IP
// trimmed when not blank; else the host of the remote address ("[::1]:80" gives "::1"),
// or the whole remote address as it is when it has no port to split off.
std::string getClientIP(const platform::http::Request& r);

// The address a rate limit counts a client by. getClientIP believes any header a client
// sends, so a limit keyed on it is bypassed by a new X-Forwarded-For per attempt. Here the
// headers count only when the peer is a loopback address (a reverse proxy on this host):
// then the right-most non-blank X-Forwarded-For item (the one the proxy appended), else
// X-Real-IP; otherwise, and when those are blank, the peer's own host.
std::string limitClientIP(const platform::http::Request& r);

// The trimmed target when it is a path on this site: it begins with "/", does not begin
// with "//" once "\" is read as "/" (browsers follow "/\host" off-site), and holds no
// control character. "" otherwise.
std::string safeRedirect(std::string_view target);

}  // namespace vorkel::web
