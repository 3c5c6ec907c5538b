#include "app/routes.h"

#include "web/account/account.h"
#include "web/admin/admin.h"
#include "web/admin/announcements.h"
#include "web/admin/system_settings.h"
#include "web/hub/hub_admin.h"
#include "web/hub/ipgeo_upgrade.h"
#include "web/hub/software_upgrade.h"
#include "web/locale.h"
#include "web/monitors/monitors.h"
#include "web/notfound_page.h"
#include "web/router.h"
#include "web/settings/alerts.h"
#include "web/share/share.h"
#include "web/site/announcement_pages.h"
#include "web/site/site_pages.h"

namespace vorkel::app {

void RegisterRoutes(platform::http::ServeMux& mux) {
  web::HandleRoutes(mux, {
                             {"POST /api/locale/switch", web::HandleAPILocaleSwitch},
                             {"/", web::HandleHome},
                         });
  web::RegisterSiteLogoRoutes(mux);
  web::admin::RegisterAdminRoutes(mux);
  web::admin::RegisterSystemSettingsRoutes(mux);
  web::account::RegisterAccountRoutes(mux);
  web::account::RegisterCaptchaRoutes(mux);
  web::monitors::RegisterMonitorRoutes(mux);
  web::hub::RegisterHubRoutes(mux);
  web::hub::RegisterSoftwareUpgradeRoutes(mux);
  web::hub::RegisterIpgeoUpgradeRoutes(mux);
  web::share::RegisterShareRoutes(mux);
  web::settings::RegisterAlertSettingsRoutes(mux);
  web::site::RegisterSitePageRoutes(mux);
  web::admin::RegisterAdminAnnouncementRoutes(mux);
  web::site::RegisterPublicAnnouncementRoutes(mux);
}

}  // namespace vorkel::app
