/*
 * Supplies the themed renderers for the home and not-found pages and registers the GET route that
 * serves the site logo under /cache/logo/.
 */
#include "handlers/notfound_page.h"

#include "handlers/admin_logo.h"
#include "handlers/home.h"
#include "handlers/render.h"

namespace vorkel::handlers {

PageRenderers ThemedPageRenderers() {
  return {HandleHomePage, [](platform::http::ResponseWriter& w, platform::http::Request& r) {
            renderNotFound(w, r);
          }};
}

void RegisterSiteLogoRoutes(platform::http::ServeMux& mux) {
  HandleRoutes(mux, {{"GET /cache/logo/", ServeSiteLogo}});
}

}  // namespace vorkel::handlers
