// The system settings page (site texts, public address, registration and the site logo),
// the logo upload, and the site-embed snippets' page and JSON endpoints.
//
// Stateless and thread-safe: configuration writes are serialised by config's save lock,
// the snippets by the site-embed store. The logo directory has no lock of its own.
#pragma once

#include "platform/http/mux.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web::admin {

// Registers the routes below on `mux`.
void RegisterSystemSettingsRoutes(platform::http::ServeMux& mux);

// GET /admin/settings/system: the form with the effective settings. POST: validates every
// field, logo fields included, then saves them in one write of config.json; the uploaded
// logo files that the saved logo no longer names are removed afterwards. AJAX: 200
// {"data":{"message":…},"success":true} or 400 {"message":…,"success":false}; a form post
// redirects back or answers the error as plain text 400; an unparsable form is "bad request".
void HandleAdminSettingsSystem(platform::http::ResponseWriter& w, platform::http::Request& r);

// POST /api/admin/logo-upload, multipart part "logo": an image of at most 2 MiB with a
// .png .jpg .jpeg .gif or .webp name, stored as ./cache/logo/site_logo.<lower-case ext>
// through a temporary file, and answered with its URL. Other uploaded files stay until the
// settings form is saved. Refusals are {"error_code":status,…} answers.
void HandleAdminLogoUpload(platform::http::ResponseWriter& w, platform::http::Request& r);

// GET /admin/site-embed: the editor page; the snippets travel through the two endpoints.
void HandleAdminSiteEmbed(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/admin/site-embed: {"data":{"custom_footer_html":…,"custom_meta_html":…}}.
// HEAD: 405 "Method not allowed".
void HandleAdminSiteEmbedGet(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /api/admin/site-embed with an application/json body {"custom_meta_html",
// "custom_footer_html"} (a missing key is empty): validates and stores both. 415 for another
// content type, 400 with the message for a bad body or a refused snippet.
void HandleAdminSiteEmbedSave(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace vorkel::web::admin
