#include "app/routes.h"

#include "web/account/account.h"
#include "web/admin/admin.h"
#include "web/admin/site_pages.h"
#include "web/admin/system_settings.h"
#include "web/hub/hub_admin.h"
#include "web/locale.h"
#include "web/monitors/monitors.h"
#include "web/notfound_page.h"
#include "web/router.h"
#include "web/settings/alerts.h"
#include "web/share/share.h"
#include "web/site/site_pages.h"

namespace vorkel::app {

void RegisterRoutes(platform::http::ServeMux& mux) {
  web::HandleRoutes(mux, {
                             {"POST /api/locale/switch", web::HandleAPILocaleSwitch},
                             {"/", web::site::HandleHomeOrCustomPage},
                         });
  web::RegisterSiteLogoRoutes(mux);
  web::admin::RegisterAdminRoutes(mux);
  web::admin::RegisterSystemSettingsRoutes(mux);
  web::account::RegisterAccountRoutes(mux);
  web::account::RegisterCaptchaRoutes(mux);
  web::monitors::RegisterMonitorRoutes(mux);
  web::hub::RegisterHubRoutes(mux);
  web::share::RegisterShareRoutes(mux);
  web::settings::RegisterAlertSettingsRoutes(mux);
  web::site::RegisterSitePageRoutes(mux);
  web::admin::RegisterAdminSitePagesRoutes(mux);
}

}  // namespace vorkel::app
