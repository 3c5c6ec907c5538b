// The public information pages (the five built-in pages and the administrator's custom
// pages, each only at its canonical path), the DingTalk help page and /sitemap.xml.
//
// Thread-safe: the handlers keep no state; page texts, custom pages and compliance settings
// are read through the site-content modules, which guard themselves.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web::site {

// Registers the page routes below and the sitemap. Custom pages have no route of their own:
// a one-segment wildcard would take bare paths such as "/static" from the router's subtree
// redirects, so they are served by the catch-all (HandleHomeOrCustomPage), which every other
// route beats.
void RegisterSitePageRoutes(platform::http::ServeMux& mux);
// Registers GET and HEAD of /sitemap.xml only; install mode serves it too.
void RegisterSitemapRoute(platform::http::ServeMux& mux);

void HandlePublicHelp(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandlePublicTerms(platform::http::ResponseWriter& w, platform::http::Request& r);
// The privacy page carries the compliance sections when they are on.
void HandlePublicPrivacy(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandlePublicContact(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandlePublicAbout(platform::http::ResponseWriter& w, platform::http::Request& r);
// A custom page at "/<stem>" (its stored, lower-case stem), else the not-found page.
void HandlePublicCustomSitePage(platform::http::ResponseWriter& w, platform::http::Request& r);
// The catch-all "/": a path naming a custom page gets HandlePublicCustomSitePage, every other
// path the router's HandleHome (the home page for "/", else the not-found page).
void HandleHomeOrCustomPage(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleHelpDingTalk(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleSitemapXML(platform::http::ResponseWriter& w, platform::http::Request& r);

// Renders the information page of `stem`; the not-found page unless the request's path is
// the stem's canonical path byte for byte.
void handlePublicSitePage(platform::http::ResponseWriter& w, platform::http::Request& r,
                          std::string_view stem);

// The site's base URL for absolute links, without trailing "/": the configured site URL
// unless it is empty or points at 127.0.0.1, else the forwarded or the request's own scheme
// and host.
std::string publicSiteBaseURL(const platform::http::Request& r);

// "&", "<", ">", '"' and "'" as entities, in one pass.
std::string xmlEscapeText(std::string_view text);

}  // namespace vorkel::web::site
