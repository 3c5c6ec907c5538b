// The system settings' form rules and the logo directory's housekeeping, for their own
// files and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web::admin {

// The folder of the uploaded logo, relative to the project root, and its URL prefix.
inline constexpr std::string_view kLogoDir = "./cache/logo";
inline constexpr std::string_view kLogoURLPrefix = "/cache/logo/";

// Upload limits: the file itself, and the whole request body.
inline constexpr int64_t kLogoMaxBytes = 2 << 20;
inline constexpr int64_t kLogoMaxBodyBytes = kLogoMaxBytes + 1024;

// The settings of the system form, validated and normalised, ready to store.
struct SystemSettingsForm {
  std::string name, keywords, description, site_url;  // site_url without trailing "/"
  bool register_enabled = false;
  std::string logo_type;  // "image" or "text"
  std::string logo;       // the image URL, or the logo text
  std::string logo_icon, logo_icon_color, logo_icon_shape, logo_text_color;
  int64_t logo_icon_size = 28;
  int64_t logo_font_size = 16;
};

// Reads and checks every field of the posted form (ParseForm done). The first refused
// field gives its message: admin.system.err_name_required / err_name_long /
// err_kw_long / err_desc_long / err_url_required / err_url_scheme, then
// admin.logo.err_image_required.
platform::Result<SystemSettingsForm> parseSystemSettingsForm(platform::http::Request& r);

// parseSystemSettingsForm, then one write of config.json with every field, then
// cleanupUnusedCachedLogos. Nothing is written or removed when a field is refused.
platform::Result<void> saveAdminSystemSettings(platform::http::Request& r);

// The error of an image logo without a usable address.
platform::Error logoImageRequiredError();

// Removes every non-directory entry of the logo folder whose name begins with "site_logo."
// except the one `kept_url` names when it is an uploaded-logo URL. An unreadable folder and
// failed removals are ignored.
void cleanupUnusedCachedLogos(std::string_view kept_url);

// Removes every uploaded logo file.
void removeCachedSiteLogos();

}  // namespace vorkel::web::admin
