// URL escaping, query parsing and lexical path cleaning for the HTTP layer and its tests.
// Module-private: other modules use platform/url.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/header.h"

namespace vorkel::platform::http::detail {

// Decodes %XX escapes; in a query component "+" also means a space. Fails with
// `invalid URL escape "%zz"` on a malformed escape.
Result<std::string> Unescape(std::string_view s, bool query_component);

// Escapes `s` for use as a URL path: everything but unreserved characters and
// "$&+,/:;=@" becomes %XX (upper-case hex).
std::string EscapePath(std::string_view s);
// Escapes `s` for use as a query key or value ("+" for a space).
std::string QueryEscape(std::string_view s);
// True when `s` may stand as an escaped path as it is.
bool ValidEncodedPath(std::string_view s);

// Parses "a=1&b=2" into `out`, keeping the pairs that parse; returns the first error
// (a bad escape, or a ";" in a pair).
Result<void> ParseQueryInto(std::string_view query, Values& out);
// "a=1&b=2" with keys in sorted order.
std::string EncodeQuery(const Values& values);

// Lexical cleaning of a slash-separated path: collapses "//", removes "." and resolves
// ".." (never above the root of a rooted path). "" gives ".".
std::string CleanPath(std::string_view p);
// CleanPath for request paths: always rooted, and a trailing "/" is kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace vorkel::platform::http::detail
