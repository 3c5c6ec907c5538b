/*
 * Collects every feature's routes into one mux and plugs the provider sign-in into the account and
 * system-settings pages through callbacks, so the account code reaches it only through the hooks
 * it is given. The two classifiers, LightRequest and IOThreadRequest, are handed to the server as
 * options at start-up. They sort each request by method and path alone, and the locale switch is
 * also checked for body size.
 */
#include "app/routes.h"

#include "config/runtime_config.h"
#include "web/account/account.h"
#include "web/admin/admin.h"
#include "web/admin/announcements.h"
#include "web/admin/site_pages.h"
#include "web/admin/system_settings.h"
#include "web/hub/hub_admin.h"
#include "web/hub/ipgeo_upgrade.h"
#include "web/hub/software_upgrade.h"
#include "web/locale.h"
#include "web/monitors/monitors.h"
#include "web/notfound_page.h"
#include "web/oauth/oauth.h"
#include "web/router.h"
#include "web/settings/alerts.h"
#include "web/share/share.h"
#include "web/site/announcement_pages.h"
#include "web/site/site_pages.h"

namespace vorkel::app {

namespace {

// What the provider sign-in adds to the account pages.
web::account::OAuthHooks OAuthPageHooks() {
  using Map = platform::tmpl::Value::Map;
  web::account::OAuthHooks hooks;
  hooks.start = web::oauth::startOAuthAuthorization;
  hooks.login_error = web::oauth::oauthLoginErrMessage;
  // Each page hook reads the current configuration when the page renders, not once when the hooks
  // are built.
  hooks.login_page = [](Map& data, platform::http::Request& r) {
    auto cfg = config::GetConfig();
    web::oauth::appendOAuthHybridLoginData(data, cfg.get());
    web::oauth::appendOAuthSessionProbe(data, cfg.get(), r);
  };
  hooks.register_page = [](Map& data, platform::http::Request& r) {
    auto cfg = config::GetConfig();
    web::oauth::appendOAuthHybridRegisterData(data, cfg.get());
    web::oauth::appendOAuthSessionProbe(data, cfg.get(), r);
  };
  hooks.password_page = [](Map& data, int64_t user_id, platform::http::Request& r) {
    web::oauth::attachOAuthBindPageData(&data, user_id, &r);
  };
  return hooks;
}

}  // namespace

bool LightRequest(const platform::http::Request& r) {
  // rfind(prefix, 0) == 0 is a prefix test: GET "/static/app.css" is light, while GET
  // "/staticfile" and a POST to "/static/" are not.
  if (r.method != "GET" && r.method != "HEAD") return false;
  return r.path.rfind("/static/", 0) == 0 || r.path.rfind("/cache/logo/", 0) == 0 ||
         r.path == "/robots.txt" || r.path == "/favicon.ico";
}

bool IOThreadRequest(const platform::http::Request& r) {
  // A form big enough to take noticeable time to parse goes to the workers.
  constexpr size_t kLocaleSwitchBodyBytes = 1024;
  // Among GET and HEAD requests only "/robots.txt" qualifies. Any other method returns false
  // unless it is the POST below.
  if (r.method == "GET" || r.method == "HEAD") return r.path == "/robots.txt";
  // A locale switch with a 1024-byte body stays on the I/O thread; one with 1025 bytes goes to the
  // workers.
  return r.method == "POST" && r.path == "/api/locale/switch" &&
         r.body.size() <= kLocaleSwitchBodyBytes;
}

void RegisterRoutes(platform::http::ServeMux& mux) {
  web::HandleRoutes(mux, {
                             {"POST /api/locale/switch", web::HandleAPILocaleSwitch},
                             {"/", web::site::HandleHomeOrCustomPage},
                         });
  web::RegisterSiteLogoRoutes(mux);
  web::admin::RegisterAdminRoutes(mux);
  web::admin::RegisterSystemSettingsRoutes(mux);
  // The system-settings page gets the same provider binding data as the password-page hook.
  web::admin::SetSystemSettingsOAuthHook(
      [](platform::tmpl::Value::Map& data, int64_t user_id, platform::http::Request& r) {
        web::oauth::attachOAuthBindPageData(&data, user_id, &r);
      });
  web::account::RegisterAccountRoutes(mux);
  web::account::RegisterCaptchaRoutes(mux);
  // Runs during start-up, before the server's handler is set, so no request reaches the account
  // pages before these hooks are in place.
  web::account::SetOAuthHooks(OAuthPageHooks());
  web::oauth::RegisterOAuthRoutes(mux);
  web::monitors::RegisterMonitorRoutes(mux);
  web::hub::RegisterHubRoutes(mux);
  web::hub::RegisterSoftwareUpgradeRoutes(mux);
  web::hub::RegisterIpgeoUpgradeRoutes(mux);
  web::share::RegisterShareRoutes(mux);
  web::settings::RegisterAlertSettingsRoutes(mux);
  web::site::RegisterSitePageRoutes(mux);
  web::admin::RegisterAdminAnnouncementRoutes(mux);
  web::site::RegisterPublicAnnouncementRoutes(mux);
  web::admin::RegisterAdminSitePagesRoutes(mux);
}

}  // namespace vorkel::app
