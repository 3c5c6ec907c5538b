// The not-found stage of normal mode: page requests that end in 404 get the themed
// not-found page in the request's locale; every other answer passes unchanged.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web {

// GET or HEAD, a path outside "/api/", "/static/", "/assets/", "/language/" and
// "/captcha/", and a first Accept value that is empty or contains "text/html" or "*/*".
bool isHTMLRequest(const platform::http::Request& r);

// Runs `next` into an in-memory recorder. A 404 to a page request is dropped, headers and
// all, and renderNotFoundPage writes the not-found page in the locale ResolveLocale gives;
// otherwise the recorded headers replace those of the same name on `w`, and the status and
// (when not empty) the body follow. Every answer is held whole in memory. Thread-safe.
platform::http::Handler NotFoundMiddleware(platform::http::Handler next);

}  // namespace vorkel::web
