// The guard of the admin JSON endpoints, shared by every feature that has one.
//
// Thread-safe: it reads the session only.
#pragma once

#include <optional>

#include "web/session.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// The signed-in administrator. Otherwise it answers itself and gives nullopt (the handler
// must stop): no session is 401 {"success":false,"message":T("admin.error.session")}, a
// user whose role is not 1 is 403 with T("admin.error.forbidden").
std::optional<SessionUser> requireAdminJSON(platform::http::ResponseWriter& w,
                                            const platform::http::Request& r);

}  // namespace vorkel::web
