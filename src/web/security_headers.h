// The outermost stage of both modes: the fixed security headers on every response.
#pragma once

#include "platform/http/response.h"

namespace vorkel::web {

// Sets, replacing any value, X-Content-Type-Options, Referrer-Policy, X-Frame-Options,
// Content-Security-Policy and Permissions-Policy, and Strict-Transport-Security when the
// request came over TLS or X-Forwarded-Proto is "https" in any case, then runs `next`,
// which may replace them. Thread-safe.
platform::http::Handler SecurityHeaders(platform::http::Handler next);

}  // namespace vorkel::web
