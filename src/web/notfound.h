// The not-found stage of normal mode: page requests that end in 404 get the themed
// not-found page in the request's locale; every other answer passes unchanged.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web {

// GET or HEAD, a path outside "/api/", "/static/", "/assets/", "/language/" and
// "/captcha/", and a first Accept value that is empty or contains "text/html" or "*/*".
bool isHTMLRequest(const platform::http::Request& r);

// Runs `next` on a writer of its own. A 404 to a page request is dropped, headers and all,
// and renderNotFoundPage writes the not-found page in the locale ResolveLocale gives;
// otherwise, when the status is written, `next`'s headers replace those of the same name on
// `w`, and the status and the body pass on to `w` as they come. Thread-safe.
platform::http::Handler NotFoundMiddleware(platform::http::Handler next);

// True when `w` is the not-found stage's writer and holds a 404 it will replace with the
// not-found page: whatever else is written to it is dropped.
bool notFoundAnswerHeld(const platform::http::ResponseWriter& w);

}  // namespace vorkel::web
