// The route table and the middleware chains of the two modes.
//
// Each area of the application registers its routes with one RegisterXRoutes(ServeMux&)
// function of its own, called from app::RegisterRoutes; routes whose handlers do not exist yet
// are simply absent, and the catch-all "/" answers them with the not-found page.
//
// Thread safety: build the router and set the page renderers before serving; the chains
// and handlers may then run on many threads at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "platform/http/mux.h"
#include "platform/http/response.h"

namespace vorkel::web {

// One router entry: a ServeMux pattern ("GET /login", "/static/") and its handler.
struct Route {
  std::string_view pattern;
  platform::http::Handler handler;
};

// Registers every route. A pattern the router refuses is a programming error: it is
// logged and the process ends with status 1.
void HandleRoutes(platform::http::ServeMux& mux, std::initializer_list<Route> routes);

// The page kit's renderers that the catch-all and the not-found stage use.
struct PageRenderers {
  // The home page for GET and HEAD of "/". Default: a plain page naming the site.
  platform::http::Handler home;
  // The themed not-found page, status 404. Default: "404 page not found" as HTML.
  platform::http::Handler not_found;
};

// The stand-ins used until the page kit provides the real pages.
PageRenderers DefaultPageRenderers();

// Replaces the renderers (empty members keep the default). REQUIRES: before serving.
void SetPageRenderers(PageRenderers renderers);

// The not-found page as the renderers write it.
void renderNotFoundPage(platform::http::ResponseWriter& w, platform::http::Request& r);

// The catch-all: GET or HEAD of "/" renders the home page, "/" with another method gets a
// plain-text 405 "Method Not Allowed", every other path the not-found page.
void HandleHome(platform::http::ResponseWriter& w, platform::http::Request& r);

// The router as a handler; the handler keeps the router alive.
platform::http::Handler RouterHandler(std::shared_ptr<const platform::http::ServeMux> mux);

// SecurityHeaders -> installCheckMiddleware -> NotFoundMiddleware -> LocaleMiddleware ->
// CrossSiteCheck -> `router`, outermost first.
platform::http::Handler NormalChain(platform::http::Handler router);

// SecurityHeaders -> installCheckMiddleware -> `router`.
platform::http::Handler InstallChain(platform::http::Handler router);

}  // namespace vorkel::web
