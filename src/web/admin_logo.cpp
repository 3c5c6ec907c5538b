/*
 * Serves the uploaded site logo. The request path loses its /cache/logo/ prefix and is trimmed,
 * then cut to its last element. That name must pass the site_logo image-name test and name an
 * existing file that is not a directory under ./cache/logo/, and only then is it handed to the
 * file server. Every other request gets the not-found reply.
 */
#include "web/admin_logo.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/http/file_server.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web {

namespace {

namespace http = platform::http;

constexpr std::string_view kLogoPrefix = "/cache/logo/";
constexpr std::string_view kLogoDir = "./cache/logo/";

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are stripped first, so "a/b/" gives "b", while a lone "/" stays and gives "".
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool IsLogoFileName(std::string_view name) {
  if (!platform::HasPrefix(name, "site_logo.")) return false;
  // The prefix check guarantees a dot, and the extension runs from the last one, so
  // "site_logo.x.PNG" gives ".png".
  std::string ext = platform::ToLowerASCII(name.substr(name.rfind('.')));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

}  // namespace

void ServeSiteLogo(http::ResponseWriter& w, const http::Request& r) {
  std::string_view rest = r.path;
  if (platform::HasPrefix(rest, kLogoPrefix)) rest.remove_prefix(kLogoPrefix.size());
  std::string name(LastElement(platform::TrimSpace(rest)));
  std::string file = std::string(kLogoDir) + name;
  struct stat st {};
  if (!IsLogoFileName(name) || ::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    http::NotFound(w, r);
    return;
  }
  http::ServeFile(w, r, file);
}

}  // namespace vorkel::web
