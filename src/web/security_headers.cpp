/*
 * Wraps a handler so that every response first carries a fixed set of browser security headers.
 * Strict-Transport-Security is added only for requests that arrive over TLS or are marked as HTTPS
 * by X-Forwarded-Proto.
 */
#include "web/security_headers.h"

#include <string>

#include "platform/base/text.h"

namespace vorkel::web {

namespace {

constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: "
    "https:; style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' "
    "https:; font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src "
    "'self' https:; frame-ancestors 'self'; base-uri 'self'; form-action 'self'";

}  // namespace

platform::http::Handler SecurityHeaders(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    platform::http::Header& h = w.header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("X-Frame-Options", "SAMEORIGIN");
    h.Set("Content-Security-Policy", kContentSecurityPolicy);
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    // The forwarded value is compared as received, without trimming, and in any letter case.
    if (r.tls || platform::EqualFold(r.header.Get("X-Forwarded-Proto"), "https")) {
      h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    }
    // The headers are set before `next` runs, so a later stage can still overwrite any of them
    // before the status is written.
    next(w, r);
  };
}

}  // namespace vorkel::web
