/*
 * Drives whole request chains, wired as the server wires them, through tables of method, target
 * and Accept header. For each reply it checks the status, the Location or Allow header or the
 * body, the locale cookie and the frame header. NormalModeChain mounts the app routes, stubbed
 * installer routes and static routes behind NormalChain, while InstallModeChain mounts only the
 * installer stubs and static routes behind InstallChain. Every test creates a TempRoot first, and
 * whether it calls Install on it decides which installed-state branch the chains take. The
 * StaticRoutes tests call the robots and favicon handlers directly, outside any chain.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/routes.h"
#include "platform/captcha/captcha.h"
#include "platform/http/mux.h"
#include "web/static_file.h"
#include "web/web_test_util.h"

namespace vorkel::web {
namespace {

using platform::http::Handler;
using platform::http::Recorder;
using platform::http::ServeMux;

// One request through a whole chain. `want` is the Location of a redirect, the Allow of a
// router 405, and the body otherwise.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string want;
  // Empty means no Accept header is set at all. The not-found stage treats that like a page
  // request: the "/a/b" rows with "" and with text/html both lose the locale cookie.
  std::string accept = "";
  // Whether the reply's Set-Cookie must start with qk_locale=. Rows that leave it false require
  // that the reply does not set it.
  bool locale_cookie = false;
};

// Every case runs through the same chain, so any state the chain keeps between requests carries
// across rows. SCOPED_TRACE labels each failure with the row's method, target and Accept.
void RunTable(const Handler& chain, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Accept: " + c.accept);
    auto r = platform::http::NewRequest(c.method, c.target);
    // An ASSERT failing inside the loop returns from RunTable, so the remaining rows are skipped.
    ASSERT_TRUE(r.ok());
    if (!c.accept.empty()) r->header.Set("Accept", c.accept);
    Recorder rec;
    chain(rec, *r);
    const auto& h = rec.result_header();
    EXPECT_EQ(rec.status(), c.status);
    // Redirect rows compare only Location and never look at the body.
    if (c.status == 301 || c.status == 302) {
      EXPECT_EQ(h.Get("Location"), c.want);
    } else if (c.status == 405 && h.Has("Allow")) {
      EXPECT_EQ(h.Get("Allow"), c.want);
      EXPECT_EQ(rec.body(), "Method Not Allowed\n");
    } else {
      EXPECT_EQ(rec.body(), c.want);
    }
    // rfind at position 0 is a prefix test; the streamed header shows the actual value on failure.
    EXPECT_EQ(h.Get("Set-Cookie").rfind("qk_locale=", 0) == 0, c.locale_cookie)
        << h.Get("Set-Cookie");
    // Every reply from both chains must carry this header, redirects and 404s included.
    EXPECT_EQ(h.Get("X-Frame-Options"), "SAMEORIGIN");
  }
}

// All three installer routes share one handler that echoes the matched pattern, so a row can see
// which pattern served it. "HEAD /install" yields "installer GET /install", which shows HEAD is
// answered by the GET pattern.
void StubInstallRoutes(ServeMux& mux) {
  auto stub = [](platform::http::ResponseWriter& w, platform::http::Request& r) {
    w.Write("installer " + r.pattern);
  };
  HandleRoutes(
      mux, {{"GET /install", stub}, {"GET /api/install/check", stub}, {"POST /api/install", stub}});
}

// Renderers are swapped for markers before routes are registered, so pages answer with text such
// as "home:en" or "notfound:en" instead of templates.
Handler NormalModeChain() {
  SetPageRenderers(testing::MarkerRenderers());
  auto mux = std::make_shared<ServeMux>();
  app::RegisterRoutes(*mux);
  StubInstallRoutes(*mux);
  // The /language/en/server.json row reads its expected body from root.path(), so the static files
  // served here come from the TempRoot.
  registerStaticRoutes(*mux, config::ProjectRoot());
  return NormalChain(RouterHandler(mux));
}

// No page renderers are set and no app routes are registered. Paths other than the installer stubs
// and static files can therefore only end as the chain's redirect, a 503 or a plain 404.
Handler InstallModeChain() {
  auto mux = std::make_shared<ServeMux>();
  StubInstallRoutes(*mux);
  registerStaticRoutes(*mux, config::ProjectRoot());
  return InstallChain(RouterHandler(mux));
}

// Plain-text 404 written by the mux or a mount, as opposed to the rendered "notfound:en" page.
const std::string kNotFound = "404 page not found\n";

TEST(RouteTable, NormalMode) {
  testing::TempRoot root;
  // Install() puts the root in the installed state, so the chain serves the app instead of sending
  // requests to the installer.
  root.Install();
  const std::string robots = RobotsText();
  const std::string html = "text/html";
  const std::string api = "application/json";
  RunTable(NormalModeChain(),
           {
               {"GET", "/", 200, "home:en", "", true},
               {"HEAD", "/", 200, "home:en", "", true},
               {"GET", "/?x=1", 200, "home:en", "", true},
               {"PUT", "/", 405, "Method Not Allowed\n", "", true},
               {"GET", "/robots.txt", 200, robots, "", true},
               {"HEAD", "/robots.txt", 200, "", "", true},
               {"GET", "/favicon.ico", 200, *DecodeBuiltinFavicon(), "", true},
               {"GET", "/static/app.css", 200, "body{}", "", true},
               {"POST", "/static/app.css", 200, "body{}", "", true},
               {"GET", "/assets/app.js", 200, "let a;", "", true},
               {"GET", "/language/en/server.json", 200,
                testing::ReadFile(root.path() + "/language/en/server.json"), "", true},
               {"GET", "/api/install/check", 200, "installer GET /api/install/check", "", true},
               {"HEAD", "/install", 200, "installer GET /install", "", true},
               // Clean-path and subtree redirects come from the router, behind the locale stage.
               {"GET", "//robots.txt", 301, "/robots.txt", "", true},
               {"GET", "/static/../robots.txt", 301, "/robots.txt", "", true},
               {"GET", "/static/./app.css?v=2", 301, "/static/app.css?v=2", "", true},
               {"GET", "/static", 301, "/static/", "", true},
               // The mounts answer 404 themselves and are never page requests.
               {"GET", "/static/", 404, kNotFound, html, true},
               {"GET", "/static/sub", 404, kNotFound, html, true},
               {"GET", "/static/sub/", 404, kNotFound, html, true},
               {"GET", "/static/missing.css", 404, kNotFound, html, true},
               // Unknown pages: the catch-all's page, replaced by the not-found stage for a page
               // request (its recorded cookie goes with it).
               {"GET", "/a/b", 404, "notfound:en", html, false},
               {"GET", "/a/b", 404, "notfound:en", "", false},
               {"GET", "/a/b", 404, "notfound:en", "*/*", false},
               {"GET", "/a/b", 404, "notfound:en", api, true},
               {"GET", "/robots.txt/", 404, "notfound:en", html, false},
               {"GET", "/api/nope", 404, "notfound:en", html, true},
               {"POST", "/nope", 404, "notfound:en", html, true},
               {"PUT", "/robots.txt", 404, "notfound:en", html, true},
               {"GET", "/api/locale/switch", 404, "notfound:en", api, true},
               // "%2F" stays inside one segment: no mount takes it, the catch-all does.
               {"GET", "/static%2Fapp.css", 404, "notfound:en", api, true},
               {"GET", "/install%2Fx", 404, "notfound:en", api, true},
               // The captcha subtree answers unknown challenges itself, never as a page.
               {"GET", "/captcha/x.png", 404, kNotFound, html, true},
               {"GET", "/captcha/", 404, kNotFound, html, true},
           });
}

// Creates a challenge in the default captcha store, then fetches its image. GET and POST are both
// answered with the PNG, even when the Accept header asks for HTML.
TEST(RouteTable, CaptchaImagesAreRouted) {
  testing::TempRoot root;
  root.Install();
  auto id = platform::captcha::DefaultStore().New();
  ASSERT_TRUE(id.ok());
  Handler chain = NormalModeChain();
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto r = platform::http::NewRequest(method, "/captcha/" + *id + ".png");
    ASSERT_TRUE(r.ok());
    r->header.Set("Accept", "text/html");
    Recorder rec;
    chain(rec, *r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.result_header().Get("Content-Type"), "image/png");
    // Bytes 1 to 3 of a PNG signature spell "PNG", so this shows the body is image data without
    // comparing it whole.
    EXPECT_EQ(rec.body().substr(1, 3), "PNG");
  }
}

// Install() is never called, so the root stays uninstalled. The install stage redirects page
// requests and answers API paths with a JSON 503.
TEST(RouteTable, InstallModeNotInstalled) {
  testing::TempRoot root;
  const std::string robots = RobotsText();
  // Some paths pass the install stage and reach the router, which answers them with its own 301s,
  // 405s and plain 404s, as for "/installer", "/sitemap.xml" and "/static%2Fapp.css". Others,
  // including "//install" and the bare "/static", are redirected to /install first and so never
  // get the router's clean-path or subtree redirect.
  RunTable(
      InstallModeChain(),
      {
          {"GET", "/", 302, "/install"},
          {"GET", "/login", 302, "/install"},
          {"POST", "/user/monitors", 302, "/install"},
          {"GET", "//install", 302, "/install"},
          {"GET", "/api/user/monitors", 503,
           "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n"},
          {"GET", "/install", 200, "installer GET /install"},
          {"HEAD", "/install", 200, "installer GET /install"},
          {"POST", "/install", 405, "GET, HEAD"},
          {"GET", "/install/", 404, kNotFound},
          {"GET", "/installer", 404, kNotFound},
          {"POST", "/api/install", 200, "installer POST /api/install"},
          {"GET", "/api/install", 405, "POST"},
          {"GET", "/api/installx", 404, kNotFound},
          {"GET", "/robots.txt", 200, robots},
          {"HEAD", "/robots.txt", 200, ""},
          {"PUT", "/robots.txt", 405, "GET, HEAD"},
          {"GET", "/favicon.ico", 200, *DecodeBuiltinFavicon()},
          {"GET", "/sitemap.xml", 404, kNotFound},
          {"GET", "/cache/logo/site_logo.png", 404, kNotFound},
          {"GET", "/static/app.css", 200, "body{}"},
          {"GET", "/static/", 404, kNotFound},
          {"GET", "/static/sub/", 404, kNotFound},
          {"GET", "/static", 302, "/install"},
          {"GET", "/static//app.css", 301, "/static/app.css"},
          {"GET", "/static/../install", 301, "/install"},
          {"GET", "/static%2Fapp.css", 404, kNotFound},
          {"GET", "/assets/app.js", 200, "let a;"},
      });
}

// The chain is built before Install() runs, yet the rows see the installed state, so the install
// chain checks it per request and not when it is built. Once installed, it answers non-installer
// paths, even a PUT to /, with a plain 404.
TEST(RouteTable, InstallModeAfterTheLockIsWritten) {
  testing::TempRoot root;
  Handler chain = InstallModeChain();
  root.Install();
  RunTable(chain, {
                      {"GET", "/", 404, kNotFound},
                      {"GET", "/api/user/monitors", 404, kNotFound},
                      {"PUT", "/", 404, kNotFound},
                      {"GET", "/install", 200, "installer GET /install"},
                  });
}

// Without installation even the normal chain sends pages to /install and gives API paths the 503.
// The installer and robots.txt are still served, and their replies set the locale cookie.
TEST(RouteTable, NormalModeWithoutLockSendsToInstaller) {
  testing::TempRoot root;
  RunTable(
      NormalModeChain(),
      {
          {"GET", "/", 302, "/install"},
          {"GET", "/api/user/monitors", 503,
           "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n"},
          {"GET", "/install", 200, "installer GET /install", "", true},
          {"GET", "/robots.txt", 200, RobotsText(), "", true},
      });
}

// The expected text ends with a Sitemap line built from the configured site URL. A HEAD reply
// reports the GET body's length in Content-Length but sends no body.
TEST(StaticRoutes, RobotsTextEndsWithSitemapOfSiteURL) {
  testing::TempRoot root;
  EXPECT_EQ(RobotsText(),
            "# Vorkel\nUser-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\n"
            "Disallow: /user/\nDisallow: /install\nDisallow: /share/\n\n"
            "Sitemap: http://127.0.0.1:8282/sitemap.xml\n");
  Recorder head = testing::Serve(serveRobotsTxt, "HEAD", "/robots.txt");
  EXPECT_EQ(head.result_header().Get("Content-Length"), std::to_string(RobotsText().size()));
  EXPECT_EQ(head.result_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body(), "");
}

// With no static/favicon.ico file, the built-in 70-byte PNG is served with a one-day Cache-Control
// of 86400 seconds.
TEST(StaticRoutes, FaviconBuiltInOrFromStatic) {
  testing::TempRoot root;
  auto png = DecodeBuiltinFavicon();
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->size(), 70u);
  EXPECT_EQ(png->substr(1, 3), "PNG");

  Recorder get = testing::Serve(serveFavicon, "GET", "/favicon.ico");
  EXPECT_EQ(get.body(), *png);
  EXPECT_EQ(get.result_header().Get("Content-Type"), "image/png");
  EXPECT_EQ(get.result_header().Get("Cache-Control"), "public, max-age=86400");
  Recorder head = testing::Serve(serveFavicon, "HEAD", "/favicon.ico");
  EXPECT_EQ(head.result_header().Get("Content-Length"), "70");
  EXPECT_EQ(head.body(), "");

  // A directory in its place does not count.
  std::filesystem::create_directories(root.path() + "/static/favicon.ico");
  EXPECT_EQ(testing::Serve(serveFavicon, "GET", "/favicon.ico").body(), *png);
  // The directory has to be removed before Write can create a file at the same path.
  std::filesystem::remove(root.path() + "/static/favicon.ico");

  // A real file replaces the built-in icon and keeps the same caching, but is no longer labelled
  // image/png.
  root.Write("static/favicon.ico", "ICO!");
  Recorder file = testing::Serve(serveFavicon, "GET", "/favicon.ico");
  EXPECT_EQ(file.status(), 200);
  EXPECT_EQ(file.body(), "ICO!");
  EXPECT_EQ(file.result_header().Get("Cache-Control"), "public, max-age=86400");
  EXPECT_NE(file.result_header().Get("Content-Type"), "image/png");
}

}  // namespace
}  // namespace vorkel::web
