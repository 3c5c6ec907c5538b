/*
 * Hands the router the themed home and not-found renderers as one PageRenderers value, and
 * registers the site logo route.
 */
#include "web/notfound_page.h"

#include "web/admin_logo.h"
#include "web/home.h"
#include "web/render.h"

namespace vorkel::web {

PageRenderers ThemedPageRenderers() {
  return {HandleHomePage, [](platform::http::ResponseWriter& w, platform::http::Request& r) {
            renderNotFound(w, r);
          }};
}

void RegisterSiteLogoRoutes(platform::http::ServeMux& mux) {
  HandleRoutes(mux, {{"GET /cache/logo/", ServeSiteLogo}});
}

}  // namespace vorkel::web
