// The uploaded site logo file, served to everyone at /cache/logo/.
#pragma once

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// GET /cache/logo/...: the last path element, when it is "site_logo." with an image
// extension (.png .jpg .jpeg .gif .webp, any letter case) and names a file under
// ./cache/logo/, is served with the file server's rules (type by extension, conditional and
// range requests). Anything else: 404 "404 page not found". No login is needed.
void ServeSiteLogo(platform::http::ResponseWriter& w, const platform::http::Request& r);

}  // namespace vorkel::web
