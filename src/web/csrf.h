// The cross-site request check of the normal-mode chain: a state-changing request that
// carries the session cookie must come from this site's own origin.
//
// SameSite=Lax session cookies still ride on a form posted from a sibling subdomain, and the
// admin forms carry no token, so the browser's Origin (or Referer) is checked instead.
// Stateless and thread-safe.
#pragma once

#include <string>

#include "platform/http/response.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// The origin of an absolute http(s) address: "scheme://host" with the scheme and host
// lower-cased and the port kept only when it is not the scheme's default ("" when `raw`
// is no absolute http or https address).
std::string NormalizeOrigin(std::string_view raw);

// The request's own origin: https when it came over TLS or X-Forwarded-Proto is "https" (any
// case; the rule of the HSTS header), else http; then its Host.
std::string RequestOrigin(const platform::http::Request& r);

// True when the request may run: a GET, HEAD or OPTIONS, a request without the qk_token
// cookie, one with neither Origin nor Referer, or one whose Origin (else Referer) names the
// request's own origin or that of admin.site_url.
bool CrossSiteAllowed(const platform::http::Request& r);

// Refuses what CrossSiteAllowed does not allow with 403: {"success":false,"message":…} for
// paths under /api/ or /admin/api/ and AJAX requests, a short page otherwise.
platform::http::Handler CrossSiteCheck(platform::http::Handler next);

}  // namespace vorkel::web
