// The locale stage of normal mode and the locale switch endpoint.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web {

// Resolves the request's locale. A loaded locale asked for with the query value qk_locale
// sets the locale cookie and, for GET and HEAD, ends the request with a 302 to
// stripLocaleQueryURL; other methods go on in that locale. Otherwise the cookie is set
// again to the resolved locale. The chosen locale goes into the request's context and the
// request stays bound for text lookups while `next` runs. Thread-safe.
platform::http::Handler LocaleMiddleware(platform::http::Handler next);

// "" when the query has no qk_locale key; otherwise the escaped request path, cleaned as
// the router cleans it and with a leading run of "/" or "\" made one "/" (so the target
// never names another host), then "?" and the other query values with sorted keys when any
// remain.
std::string stripLocaleQueryURL(const platform::http::Request& r);

// POST /api/locale/switch: the request value "locale", normalised, when loaded sets the
// locale cookie and answers {"data":{"locale":code},"success":true}; otherwise 400 with
// T("error_invalid_request").
void HandleAPILocaleSwitch(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vorkel::web
