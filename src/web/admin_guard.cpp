/*
 * Guards the admin JSON endpoints. It answers 401 without a session or 403 for a role other than
 * 1, and otherwise returns the session user.
 */
#include "web/admin_guard.h"

#include "i18n/i18n.h"
#include "web/http_json.h"

namespace vorkel::web {

std::optional<SessionUser> requireAdminJSON(platform::http::ResponseWriter& w,
                                            const platform::http::Request& r) {
  std::optional<SessionUser> user = GetSessionUser(r);
  if (!user) {
    jsonPayloadUnauthorized(w, "");
    return std::nullopt;
  }
  if (user->Role != 1) {
    jsonMsg(w, 403, false, i18n::T("admin.error.forbidden"));
    return std::nullopt;
  }
  return user;
}

}  // namespace vorkel::web
