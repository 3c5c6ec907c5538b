// Page rendering: the fully filled page record of a request (baseTemplateData), writing a
// page (renderHTML), the themed not-found page, and the record's parts that come from
// elsewhere: footer links with the announcements link, navigation announcements and the
// logo fields. The site-embed fields are site_embed.h's.
//
// Thread-safe: records are built per request; the sources read are guarded by their own
// modules.
#pragma once

#include <string_view>
#include <vector>

#include "platform/tmpl/tmpl.h"
#include "web/template_data.h"

namespace vorkel::platform::http {
class Request;
class ResponseWriter;
}  // namespace vorkel::platform::http

namespace vorkel::web {

// The record for one page: site and product texts, the request's user, locale and locale
// list, the footer flags and links, compliance texts, navigation announcements, site-embed
// snippets and logo fields. The version flag is always on under "/admin".
TemplateData baseTemplateData(const platform::http::Request& r, std::string_view title,
                              std::string_view page_id, platform::tmpl::Value::Map data = {});

// Renders template `name` (such as "public/home.html") on `data` and writes it as
// "text/html; charset=utf-8" with status 200, or with the status the caller already wrote.
// A render failure is logged "[render] <error>" and answered with the plain text
// "template error", status 500 unless a status was written before.
void renderHTML(platform::http::ResponseWriter& w, std::string_view name, TemplateData data);

// The themed not-found page with status 404 ("public/404.html", page id "404"), with back
// links for paths under "/admin" and "/user" and the requested path.
void renderNotFound(platform::http::ResponseWriter& w, const platform::http::Request& r);

// `links` with the announcements link (stem "announcements", URL "/announcements") after
// every link of stem "help", or first when there is none. The label is the translation of
// "footer.link_announcements", or "Announcements" when it is missing.
std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::vector<FooterNavLink> links);

// Fills NavPublicAnnouncements from up to 10 navigation announcements with a title; a
// database failure leaves it empty.
void attachPublicNavAnnouncements(TemplateData& data);

// Fills the logo fields from the configuration (built-in defaults without one); nothing for
// a null record. An image logo whose address is refused becomes a text logo without text.
void ApplyLogoToTemplate(TemplateData* data);

}  // namespace vorkel::web
