// The admin console's hub endpoints: the version check (daily cache, dismissal state applied),
// the dismissal itself, and the notices relay. Each is for administrators only.
#pragma once

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web::hub {

// GET /admin/version-check (query "fresh": only "1" skips today's cached answer).
void HandleAdminVersionCheck(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/version-dismiss (query "type": "version" dismisses "v", anything else snoozes
// the prompt for 24 hours).
void HandleAdminVersionDismiss(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/notices-proxy: the hub's notices document as received, or 502.
void HandleAdminNoticesProxy(platform::http::ResponseWriter& w, platform::http::Request& r);

// Registers the three routes.
void RegisterHubRoutes(platform::http::ServeMux& mux);

}  // namespace vorkel::web::hub
