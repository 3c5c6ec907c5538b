/*
 * Renders the public home template with the base page data, titled by the configured site name.
 */
#include "web/home.h"

#include "config/config_file.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/render.h"

namespace vorkel::web {

void HandleHomePage(platform::http::ResponseWriter& w, platform::http::Request& r) {
  renderHTML(w, "public/home.html", baseTemplateData(r, config::AppSiteName(), "home"));
}

}  // namespace vorkel::web
