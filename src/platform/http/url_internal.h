// Request-path escaping and cleaning; module-private.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::platform::http::detail {

// Escapes `s` for use as a whole URL path: everything but unreserved characters and
// "$&+,/:;=@" becomes %XX (upper-case hex).
std::string EscapePath(std::string_view s);
// True when `s` may stand as an escaped path as it is.
bool ValidEncodedPath(std::string_view s);
// Cleans a request path: always rooted, and a trailing "/" is kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace vorkel::platform::http::detail
