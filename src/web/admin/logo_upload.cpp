// The logo upload and the logo folder's housekeeping.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/site_logo.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "web/admin/system_settings.h"
#include "web/admin/system_settings_internal.h"
#include "web/admin_guard.h"
#include "web/http_json.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;

// Each uploaded logo is named with this prefix plus its extension without the dot, such as
// "site_logo.png". The folder scan uses the prefix to tell logos from other files.
constexpr std::string_view kLogoFilePrefix = "site_logo.";

// Compared after lowercasing, so "LOGO.PNG" passes as ".png".
bool AllowedExtension(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// The names in the logo folder that are uploaded logos (or their unfinished temporary
// files), directories left out. Empty when the folder cannot be read.
std::vector<std::string> CachedLogoNames() {
  std::vector<std::string> names;
  const std::string dir(kLogoDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!platform::HasPrefix(name, kLogoFilePrefix)) continue;
    struct stat st {};
    std::string path = dir + "/" + std::string(name);
    // lstat inspects the entry itself; an entry that lstat cannot read is still listed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

void Fail(http::ResponseWriter& w, int status, std::string_view key) {
  writeErr(w, status, status, i18n::T(key));
}

}  // namespace

void cleanupUnusedCachedLogos(std::string_view kept_url) {
  std::string kept;
  std::string_view url = platform::TrimSpace(kept_url);
  // Only a URL that IsCachedLogoURL accepts protects a file, by its base name. Any other URL
  // leaves kept empty, and since every listed name starts with the prefix, none matches and all
  // are removed.
  if (config::IsCachedLogoURL(url)) kept = platform::fs::Base(url);
  // Removal failures are ignored, so one stuck file does not stop the rest.
  for (const std::string& name : CachedLogoNames()) {
    if (name == kept) continue;
    (void)platform::fs::RemoveIfExists(std::string(kLogoDir) + "/" + name);
  }
}

// An empty URL protects nothing, so every cached logo is removed.
void removeCachedSiteLogos() { cleanupUnusedCachedLogos(""); }

void HandleAdminLogoUpload(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  // The body size is checked before parsing, and the same limit is given to ParseMultipartForm;
  // both failures report "too large".
  if (static_cast<int64_t>(r.body.size()) > kLogoMaxBodyBytes ||
      !r.ParseMultipartForm(kLogoMaxBodyBytes).ok()) {
    return Fail(w, 400, "admin.logo.err_too_large");
  }
  auto part = r.FormFile("logo");
  if (!part.ok()) return Fail(w, 400, "admin.logo.err_select");
  const http::MultipartFile& file = **part;
  std::string ext = platform::ToLowerASCII(platform::fs::Ext(file.filename));
  if (!AllowedExtension(ext)) return Fail(w, 400, "admin.logo.err_ext");
  // The checks run in order: extension, emptiness, size, then sniffed content type.
  if (file.content.empty()) return Fail(w, 400, "admin.logo.err_empty");
  if (static_cast<int64_t>(file.content.size()) > kLogoMaxBytes) {
    return Fail(w, 400, "admin.logo.err_too_large");
  }
  // The sniffed type must start with "image/", so a text file named .png is refused with the
  // extension error.
  if (!platform::HasPrefix(http::DetectContentType(file.content), "image/")) {
    return Fail(w, 400, "admin.logo.err_ext");
  }
  if (!platform::fs::MkdirAll(std::string(kLogoDir), 0755).ok()) {
    return Fail(w, 500, "admin.logo.err_mkdir");
  }
  // The other uploads stay: the saved logo may still name one of them until the settings
  // form is saved with this file.
  const std::string name = std::string(kLogoFilePrefix) + ext.substr(1);
  if (!platform::fs::WriteFileAtomic(std::string(kLogoDir) + "/" + name, file.content, 0644)
           .ok()) {
    return Fail(w, 500, "admin.logo.err_save");
  }
  // The same URL is returned under both "logo" and "url".
  const std::string url = std::string(kLogoURLPrefix) + name;
  writeOK(w, platform::json::Value::Object().Set("logo", url).Set("url", url),
          i18n::T("admin.logo.uploaded"));
}

}  // namespace vorkel::web::admin
