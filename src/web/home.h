// The home page.
#pragma once

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// Renders "public/home.html" with the site name as title and page id "home". The catch-all
// route (router.h HandleHome) decides which requests reach it.
void HandleHomePage(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vorkel::web
