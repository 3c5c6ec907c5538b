// The logo fields of the page record (ApplyLogoToTemplate, declared in render.h).
#include <string>

#include "config/config_file.h"
#include "config/runtime_config.h"
#include "config/site_logo.h"
#include "platform/base/text.h"
#include "web/render.h"

namespace vorkel::web {

// Fills the page record's logo fields from the app config and does nothing for a null record. The
// site name is the record's trimmed SiteName, or the app's name when that is blank. The site name
// is used only as the text of an image logo.
void ApplyLogoToTemplate(TemplateData* data) {
  if (data == nullptr) return;
  std::string site_name(platform::TrimSpace(data->SiteName));
  if (site_name.empty()) site_name = config::AppSiteName();

  // These are the defaults that stay in force when no config is loaded: a text logo with no logo
  // text and no icon.
  std::string type = "text";
  std::string logo;
  std::string icon;
  std::string icon_color = "#002fa7";
  std::string icon_shape = "square";
  int64_t icon_size = 28;
  int64_t font_size = 16;
  std::string text_color;
  if (auto cfg = config::GetConfig()) {
    const config::AppConfig& app = cfg->App;
    type = config::NormalizeLogoType(app.LogoType);
    logo = std::string(platform::TrimSpace(app.Logo));
    icon = config::NormalizeLogoIcon(app.LogoIcon);
    icon_color = config::NormalizeLogoIconColor(app.LogoIconColor);
    icon_shape = config::NormalizeLogoIconShape(app.LogoIconShape);
    icon_size = config::NormalizeLogoIconSize(app.LogoIconSize);
    font_size = config::NormalizeLogoFontSize(app.LogoFontSize);
    text_color = config::NormalizeLogoTextColor(app.LogoTextColor);
  }

  std::string url;
  if (type == "image") {
    url = config::NormalizeLogoImageURL(logo);
    // An unusable image address turns the logo back into text. Clearing `logo` keeps the rejected
    // address from becoming the logo text below, so LogoCustom then depends only on whether an
    // icon is set.
    if (url.empty()) {
      type = "text";
      logo.clear();
    }
  }

  std::string text;
  bool custom = false;
  // An image logo always counts as custom, and its text is the site name rather than the
  // configured value.
  if (type == "image") {
    text = site_name;
    custom = true;
  } else {
    // A stock product title counts as no text of the site's own, yet as a logo that is set.
    text = config::IsStockSiteLogoName(logo) ? config::AppSiteName() : logo;
    custom = !platform::TrimSpace(logo).empty() || !icon.empty();
  }

  // The form fields repeat the displayed type, URL and text, so the settings form opens with
  // exactly what is rendered.
  data->LogoType = type;
  data->LogoURL = url;
  data->LogoText = text;
  data->LogoIcon = icon;
  data->LogoIconColor = icon_color;
  data->LogoIconShape = icon_shape;
  data->LogoIconSize = icon_size;
  data->LogoFontSize = font_size;
  data->LogoTextColor = text_color;
  data->LogoCustom = custom;
  data->LogoFormType = type;
  data->LogoFormImage = url;
  data->LogoFormText = text;
}

}  // namespace vorkel::web
