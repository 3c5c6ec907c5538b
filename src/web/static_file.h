// The static routes of both modes: the three file mounts, the favicon and the robots text.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web {

// Mounts <root>/static at /static/, <root>/template/default/assets at /assets/ and
// <root>/language at /language/ (relative directories for an empty root), each serving
// files with the HTTP file server (missing entries and directories: 404 "404 page not
// found", no listings), and registers GET and HEAD of /favicon.ico and /robots.txt.
void registerStaticRoutes(platform::http::ServeMux& mux, std::string_view project_root);

// The built-in favicon decoded from its Base64 text: a 70-byte 1 x 1 RGBA PNG.
// Fails with "favicon decode: <reason>".
platform::Result<std::string> DecodeBuiltinFavicon();

// static/favicon.ico under the project root (the working directory without one) when it is
// a file, served with the file server; otherwise the built-in PNG. Both with Cache-Control
// "public, max-age=86400"; HEAD gets the Content-Length and no body.
void serveFavicon(platform::http::ResponseWriter& w, platform::http::Request& r);

// The robots text, ending with "Sitemap: " + the site URL without trailing "/" +
// "/sitemap.xml"; HEAD gets the Content-Length and no body.
void serveRobotsTxt(platform::http::ResponseWriter& w, platform::http::Request& r);

// The robots text itself.
std::string RobotsText();

}  // namespace vorkel::web
