// Wiring of the themed pages into the router: the renderers of the catch-all and the
// not-found stage, and the route of the logo file.
#pragma once

#include "platform/http/mux.h"
#include "web/router.h"

namespace vorkel::web {

// The home page (HandleHomePage) and the themed not-found page (renderNotFound), for
// SetPageRenderers or the start-up hooks' `pages`.
PageRenderers ThemedPageRenderers();

// Registers "GET /cache/logo/" (ServeSiteLogo).
void RegisterSiteLogoRoutes(platform::http::ServeMux& mux);

}  // namespace vorkel::web
