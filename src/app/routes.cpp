#include "app/routes.h"

#include "web/account/account.h"
#include "web/locale.h"
#include "web/monitors/monitors.h"
#include "web/notfound_page.h"
#include "web/router.h"
#include "web/settings/alerts.h"
#include "web/share/share.h"

namespace vorkel::app {

void RegisterRoutes(platform::http::ServeMux& mux) {
  web::HandleRoutes(mux, {
                             {"POST /api/locale/switch", web::HandleAPILocaleSwitch},
                             {"/", web::HandleHome},
                         });
  web::RegisterSiteLogoRoutes(mux);
  web::account::RegisterAccountRoutes(mux);
  web::account::RegisterCaptchaRoutes(mux);
  web::monitors::RegisterMonitorRoutes(mux);
  web::share::RegisterShareRoutes(mux);
  web::settings::RegisterAlertSettingsRoutes(mux);
}

}  // namespace vorkel::app
