/*
 * Registers the static file mounts and serves the favicon and the robots text. Paths are joined
 * under the project root, or left relative to the working directory when the root is empty. The
 * favicon prefers a file on disk and falls back to a PNG decoded once from the embedded Base64.
 * Both generated responses go through one writer that answers HEAD with only a length.
 */
#include "web/static_file.h"

#include <string>

#include "config/config_file.h"
#include "config/project_root.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/http/file_server.h"
#include "web/router.h"

namespace vorkel::web {

namespace {

namespace http = platform::http;

// Decoded by DecodeBuiltinFavicon; the text is split only to keep the line short.
constexpr std::string_view kFaviconBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8BQDwAEgAF/edUTLQAAAABJRU5Erk"
    "Jggg==";

// Lets clients cache either favicon for 86400 seconds, one day.
constexpr char kFaviconCache[] = "public, max-age=86400";

const std::string& BuiltinFavicon() {
  // Decoded on the first call only; C++ makes that initialisation thread-safe. The string is
  // heap-allocated and never destroyed, so the reference stays valid through shutdown. A failed
  // decode leaves an empty body.
  static const std::string* const bytes = new std::string(DecodeBuiltinFavicon().value_or(""));
  return *bytes;
}

std::string RootJoin(std::string_view root, std::string_view a, std::string_view b = "",
                     std::string_view c = "") {
  // With an empty root the first part is used as is, so the result stays relative to the working
  // directory. Empty b or c parts are skipped.
  std::string path = root.empty() ? std::string(a) : platform::fs::Join(root, a);
  if (!b.empty()) path = platform::fs::Join(path, b);
  if (!c.empty()) path = platform::fs::Join(path, c);
  return path;
}

// The platform file server never lists or serves a directory, which is what the mounts
// need: a directory answers 404 like a missing entry.
http::Handler Mount(std::string prefix, std::string dir) {
  return http::StripPrefix(std::move(prefix), http::FileServer(std::move(dir)));
}

void WriteBody(http::ResponseWriter& w, const http::Request& r, std::string_view body) {
  // A HEAD reply writes no body, so the length is set by hand to match what GET would send. For
  // GET, Content-Length is left to the writer.
  if (r.method == "HEAD") {
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    return;
  }
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

platform::Result<std::string> DecodeBuiltinFavicon() {
  auto bytes = platform::crypto::Base64Decode(platform::crypto::Base64::kStd, kFaviconBase64);
  // Keeps the decoder's error wrapped under a "favicon decode:" prefix.
  if (!bytes.ok()) return platform::Wrap("favicon decode: %w", bytes.error());
  return std::move(bytes).value();
}

void registerStaticRoutes(http::ServeMux& mux, std::string_view project_root) {
  HandleRoutes(
      mux,
      {
          {"/static/", Mount("/static/", RootJoin(project_root, "static"))},
          {"/assets/", Mount("/assets/", RootJoin(project_root, "template", "default", "assets"))},
          {"/language/", Mount("/language/", RootJoin(project_root, "language"))},
          {"GET /favicon.ico", serveFavicon},
          {"HEAD /favicon.ico", serveFavicon},
          {"GET /robots.txt", serveRobotsTxt},
          {"HEAD /robots.txt", serveRobotsTxt},
      });
}

void serveFavicon(http::ResponseWriter& w, http::Request& r) {
  std::string file = RootJoin(config::ProjectRoot(), "static", "favicon.ico");
  // A directory named favicon.ico counts as missing and falls back to the built-in image.
  if (platform::fs::Exists(file) && !platform::fs::IsDir(file)) {
    w.header().Set("Cache-Control", kFaviconCache);
    http::ServeFile(w, r, file);
    return;
  }
  // The built-in bytes are PNG, so the type says so even though the path ends in .ico.
  w.header().Set("Content-Type", "image/png");
  w.header().Set("Cache-Control", kFaviconCache);
  WriteBody(w, r, BuiltinFavicon());
}

std::string RobotsText() {
  // Trailing slashes are dropped so that the sitemap line never gets a double slash. An empty site
  // URL yields "Sitemap: /sitemap.xml".
  std::string site(platform::TrimRight(config::SiteURL(), "/"));
  return "# Vorkel\n"
         "User-agent: *\n"
         "Allow: /\n"
         "Disallow: /admin\n"
         "Disallow: /api/\n"
         "Disallow: /user/\n"
         "Disallow: /install\n"
         "Disallow: /share/\n"
         "\n"
         "Sitemap: " +
         site + "/sitemap.xml\n";
}

void serveRobotsTxt(http::ResponseWriter& w, http::Request& r) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  WriteBody(w, r, RobotsText());
}

}  // namespace vorkel::web
