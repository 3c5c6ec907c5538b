/*
 * Renders the public home page template with the base template data for the configured site name
 * and the "home" page id.
 */
#include "handlers/home.h"

#include "config/config_file.h"
#include "handlers/render.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::handlers {

void HandleHomePage(platform::http::ResponseWriter& w, platform::http::Request& r) {
  renderHTML(w, "public/home.html", baseTemplateData(r, config::AppSiteName(), "home"));
}

}  // namespace vorkel::handlers
