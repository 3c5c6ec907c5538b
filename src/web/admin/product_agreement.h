// The console's product agreement page: the agreement text the installer shows, in the
// installer's language.
//
// Guarded by requireAdmin. Stateless and thread-safe.
#pragma once

#include "platform/http/response.h"

namespace vorkel::platform::http {
class Request;
}  // namespace vorkel::platform::http

namespace vorkel::web::admin {

// GET /admin/product-agreement: the agreement of ResolveInstallLang's language (query
// "lang", then the installer's language cookie, then the default locale) as HTML, with the
// path of its file. An unreadable file still renders the page, with the read-failure notice.
void HandleAdminProductAgreement(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vorkel::web::admin
