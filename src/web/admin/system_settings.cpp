/*
 * Handles the system settings page. A GET renders the form from the current configuration, using
 * product defaults for blank texts. A POST validates the whole form into a SystemSettingsForm,
 * writes it in one configuration update, and then prunes uploaded logos the saved logo no longer
 * names. An OAuth bind hook, replaced through SetSystemSettingsOAuthHook under a mutex, is given
 * the page's view before rendering. The file also registers the logo-upload and site-embed routes.
 */
#include "web/admin/system_settings.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/config_file.h"
#include "config/product.h"
#include "config/runtime_config.h"
#include "config/site_logo.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "web/admin/admin_internal.h"
#include "web/admin/system_settings_internal.h"
#include "web/helpers.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;
using platform::tmpl::Value;

// The limits are compared with RuneCount, not byte length.
constexpr size_t kMaxNameRunes = 64;
constexpr size_t kMaxKeywordsRunes = 256;
constexpr size_t kMaxDescriptionRunes = 512;
constexpr size_t kMaxLogoTextRunes = 64;

std::string FormText(http::Request& r, std::string_view key) {
  return std::string(platform::TrimSpace(r.FormValue(key)));
}

platform::Error Refused(std::string_view key) { return platform::Error(i18n::T(key)); }

// Only an http or https URL with a non-empty host passes, so "example.com" without a scheme, or a
// mailto: address, is refused.
bool IsSiteURL(const std::string& text) {
  auto u = platform::url::Parse(text);
  return u.ok() && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// The logo part of the form; an image logo must name a usable address.
platform::Result<void> ReadLogoFields(http::Request& r, SystemSettingsForm& f) {
  // Any logo_type other than exactly "image" after trimming is treated as a text logo.
  f.logo_type = FormText(r, "logo_type") == "image" ? "image" : "text";
  std::string logo = FormText(r, "logo");
  if (f.logo_type == "image") {
    f.logo = config::NormalizeLogoImageURL(logo);
    // An image address that NormalizeLogoImageURL reduces to empty refuses the whole form.
    if (f.logo.empty()) return logoImageRequiredError();
  } else {
    // Logo text is cut to 64 runes rather than refused, and a blank text takes the default.
    f.logo = std::string(platform::CutRunes(logo, kMaxLogoTextRunes));
    if (f.logo.empty()) f.logo = config::DefaultSiteLogoText();
  }
  f.logo_icon = config::NormalizeLogoIcon(r.FormValue("logo_icon"));
  f.logo_icon_color = config::NormalizeLogoIconColor(r.FormValue("logo_icon_color"));
  f.logo_icon_shape = config::NormalizeLogoIconShape(r.FormValue("logo_icon_shape"));
  f.logo_text_color = config::NormalizeLogoTextColor(r.FormValue("logo_text_color"));
  // 28 and 16 are the fallbacks given to ParseLogoSizeInt, the same values as the form's defaults.
  f.logo_icon_size =
      config::NormalizeLogoIconSize(config::ParseLogoSizeInt(r.FormValue("logo_icon_size"), 28));
  f.logo_font_size =
      config::NormalizeLogoFontSize(config::ParseLogoSizeInt(r.FormValue("logo_font_size"), 16));
  return platform::Ok();
}

std::mutex oauth_hook_mu;
// Guarded by oauth_hook_mu; replaced whole, so a reader keeps the one it took.
std::shared_ptr<const OAuthBindHook>& OAuthHookLocked() {
  // Allocated once and never deleted, so the pointer stays valid even after static destructors
  // run; it starts as a default-constructed hook.
  static auto* hook = new std::shared_ptr<const OAuthBindHook>(std::make_shared<OAuthBindHook>());
  return *hook;
}

std::shared_ptr<const OAuthBindHook> CurrentOAuthHook() {
  std::scoped_lock lock(oauth_hook_mu);
  // A copy of the pointer is returned under the lock; the caller invokes the hook after the lock
  // is released, so a concurrent replacement does not affect that call.
  return OAuthHookLocked();
}

void ShowPage(http::ResponseWriter& w, http::Request& r, int64_t admin_id) {
  auto cfg = config::GetConfig();
  // Without a loaded configuration, a default Config is used, so the page still renders with the
  // product defaults.
  config::Config empty;
  const config::Config& c = cfg ? *cfg : empty;
  auto or_default = [](std::string_view stored, std::string fallback) {
    std::string_view t = platform::TrimSpace(stored);
    return t.empty() ? fallback : std::string(t);
  };
  Value::Map view;
  view["ActiveNav"] = "settings_system";
  view["AppName"] = or_default(c.App.Name, config::AppSiteName());
  view["AppKeywords"] = or_default(c.App.Keywords, config::AppSiteKeywords());
  view["AppDescription"] = or_default(c.App.Description, config::AppSiteDescription());
  view["SiteURL"] = c.Admin.SiteURL;
  view["RegisterEnabled"] = c.App.IsRegisterEnabled();
  view["FooterShowDevVersion"] = c.App.IsFooterShowDevVersion();
  view["AdminUsername"] = c.Admin.Username;
  view["ProductCode"] = config::GetProductCode();
  view["ProductName"] = config::GetProductDisplayName();
  view["BrandTeam"] = config::GetBrandTeam();
  view["BrandURL"] = config::GetOfficialLinkURL();
  view["CoreConfigPath"] = "config.json";
  view["LogoMaxBytes"] = kLogoMaxBytes;
  view["OAuthReturn"] = "/admin/settings/system";
  // The hook is called only when it tests true; it may add entries to view before the page
  // renders.
  if (auto hook = CurrentOAuthHook(); *hook) (*hook)(view, admin_id, r);
  renderHTML(w, "admin/settings_system.html",
             baseTemplateData(r, i18n::T("admin.page.settings_system"), "admin", std::move(view)));
}

}  // namespace

platform::Error logoImageRequiredError() { return Refused("admin.logo.err_image_required"); }

platform::Result<SystemSettingsForm> parseSystemSettingsForm(http::Request& r) {
  SystemSettingsForm f;
  f.name = FormText(r, "app_name");
  // The checks run in field order, and the first refusal ends the parse.
  if (f.name.empty()) return Refused("admin.system.err_name_required");
  if (platform::RuneCount(f.name) > kMaxNameRunes) return Refused("admin.system.err_name_long");
  f.keywords = FormText(r, "app_keywords");
  if (platform::RuneCount(f.keywords) > kMaxKeywordsRunes) {
    return Refused("admin.system.err_kw_long");
  }
  f.description = FormText(r, "app_description");
  if (platform::RuneCount(f.description) > kMaxDescriptionRunes) {
    return Refused("admin.system.err_desc_long");
  }
  f.site_url = FormText(r, "admin_site_url");
  if (f.site_url.empty()) return Refused("admin.system.err_url_required");
  if (!IsSiteURL(f.site_url)) return Refused("admin.system.err_url_scheme");
  while (!f.site_url.empty() && f.site_url.back() == '/') f.site_url.pop_back();
  f.register_enabled = adminFormParseBool(r, "register_enabled");
  // The logo fields are read last, so a missing image address is reported only once every text
  // field has passed.
  if (auto logo = ReadLogoFields(r, f); !logo.ok()) return logo.error();
  return f;
}

platform::Result<void> saveAdminSystemSettings(http::Request& r) {
  auto form = parseSystemSettingsForm(r);
  if (!form.ok()) return form.error();
  const SystemSettingsForm& f = *form;
  // Every field is set inside one UpdateAndSave callback, so the stored configuration never holds
  // part of a form.
  auto saved = config::UpdateAndSave([&f](config::Config& cfg) -> platform::Result<void> {
    config::AppConfig& app = cfg.App;
    app.Name = f.name;
    app.Keywords = f.keywords;
    app.Description = f.description;
    app.RegisterEnabled = f.register_enabled;
    cfg.Admin.SiteURL = f.site_url;
    app.LogoType = f.logo_type;
    app.Logo = f.logo;
    app.LogoIcon = f.logo_icon;
    app.LogoIconColor = f.logo_icon_color;
    app.LogoIconShape = f.logo_icon_shape;
    app.LogoIconSize = f.logo_icon_size;
    app.LogoFontSize = f.logo_font_size;
    app.LogoTextColor = f.logo_text_color;
    return platform::Ok();
  });
  // When the write fails, no logo file is removed.
  if (!saved.ok()) return saved;
  // Only now does no stored setting point at the other uploads.
  cleanupUnusedCachedLogos(f.logo_type == "image" ? f.logo : "");
  return platform::Ok();
}

void HandleAdminSettingsSystem(http::ResponseWriter& w, http::Request& r) {
  auto admin = requireAdmin(w, r);
  if (!admin) return;
  if (r.method == "POST") {
    SaveForm(w, r, saveAdminSystemSettings, "/admin/settings/system",
             "admin.msg.system_saved");
    return;
  }
  // The administrator's ID is passed to the OAuth hook.
  ShowPage(w, r, admin->ID);
}

void SetSystemSettingsOAuthHook(OAuthBindHook hook) {
  // The new pointer is built before locking, so the lock covers only the swap.
  auto installed = std::make_shared<const OAuthBindHook>(std::move(hook));
  std::scoped_lock lock(oauth_hook_mu);
  OAuthHookLocked() = std::move(installed);
}

void RegisterSystemSettingsRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /admin/settings/system", HandleAdminSettingsSystem},
                        {"POST /admin/settings/system", HandleAdminSettingsSystem},
                        {"POST /api/admin/logo-upload", HandleAdminLogoUpload},
                        {"GET /admin/site-embed", HandleAdminSiteEmbed},
                        {"GET /api/admin/site-embed", HandleAdminSiteEmbedGet},
                        {"POST /api/admin/site-embed", HandleAdminSiteEmbedSave},
                    });
}

}  // namespace vorkel::web::admin
