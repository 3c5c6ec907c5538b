#include "web/router.h"

#include "web/notfound_page.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "config/config_file.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "web/csrf.h"
#include "web/install_state.h"
#include "web/locale.h"
#include "web/notfound.h"
#include "web/notfound_page.h"
#include "web/security_headers.h"

namespace vorkel::web {

namespace {

namespace http = platform::http;

// Written once before serving (SetPageRenderers), only read afterwards.
PageRenderers& Renderers() {
  // The object is never deleted, so it stays valid through program exit. The function-local static
  // is initialized once, even when the first calls come from several threads at the same time.
  static PageRenderers* const renderers = new PageRenderers(DefaultPageRenderers());
  return *renderers;
}

// Escapes the five HTML-special characters so a site name cannot break out of the title or
// heading. For example, `A&B "x"` becomes `A&amp;B &#34;x&#34;`.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void StandInHome(http::ResponseWriter& w, http::Request&) {
  std::string name = EscapeHTML(config::AppSiteName());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + name +
          "</title></head><body><h1>" + name + "</h1></body></html>\n");
}

void StandInNotFound(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(404);
  w.Write(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>404</title></head>"
      "<body><h1>404 page not found</h1></body></html>\n");
}

}  // namespace

// Routes are added in list order, and the first refused pattern stops the process. The stderr
// flush comes first because _exit skips the stdio buffers and would otherwise lose the logged
// line.
void HandleRoutes(http::ServeMux& mux, std::initializer_list<Route> routes) {
  for (const Route& route : routes) {
    if (auto added = mux.Handle(route.pattern, route.handler); !added.ok()) {
      platform::Logf("route %s: %v", route.pattern, added.error());
      std::fflush(stderr);
      _exit(1);
    }
  }
}

PageRenderers DefaultPageRenderers() { return {StandInHome, StandInNotFound}; }

void SetPageRenderers(PageRenderers renderers) {
  PageRenderers& current = Renderers();
  if (renderers.home) current.home = std::move(renderers.home);
  if (renderers.not_found) current.not_found = std::move(renderers.not_found);
}

void renderNotFoundPage(http::ResponseWriter& w, http::Request& r) { Renderers().not_found(w, r); }

void HandleHome(http::ResponseWriter& w, http::Request& r) {
  // Every unmatched path arrives here through the "/" pattern. The path is therefore checked
  // before the method, so POST /missing gets 404 rather than 405.
  if (r.path != "/") {
    renderNotFoundPage(w, r);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    http::WriteError(w, "Method Not Allowed", 405);
    return;
  }
  Renderers().home(w, r);
}

http::Handler RouterHandler(std::shared_ptr<const http::ServeMux> mux) {
  return
      [mux = std::move(mux)](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
}

http::Handler NormalChain(http::Handler router) {
  // Stages are nested outermost first, so SecurityHeaders runs before every other stage and its
  // headers are set even when a later stage ends the request early.
  return SecurityHeaders(
      web::installCheckMiddleware(NotFoundMiddleware(LocaleMiddleware(CrossSiteCheck(std::move(router))))));
}

http::Handler InstallChain(http::Handler router) {
  // Install mode leaves out the not-found, locale and cross-site stages.
  return SecurityHeaders(web::installCheckMiddleware(std::move(router)));
}

}  // namespace vorkel::web
