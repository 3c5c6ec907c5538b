/*
 * Serves the built-in and custom information pages, the DingTalk help page and the sitemap. Every
 * information page goes through handlePublicSitePage. It checks the method, that the stem is an
 * overlay stem and that the path is exactly its canonical path. It then takes the current locale's
 * content, sanitizes the body and, for privacy, adds the compliance sections. Custom pages arrive
 * through the catch-all HandleHomeOrCustomPage. The sitemap prefixes fixed paths and each
 * non-built-in editable stem with publicSiteBaseURL.
 */
#include "web/site/site_pages.h"

#include <string>

#include "config/config_file.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "site/compliance.h"
#include "site/custom_page.h"
#include "site/public_page.h"
#include "web/render.h"
#include "web/router.h"

namespace vorkel::web::site {
namespace {

namespace http = platform::http;
namespace content = vorkel::site;
using platform::tmpl::Value;

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

std::string withoutTrailingSlashes(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Falls back to the local default address, which the 127.0.0.1 check below then skips.
std::string configuredSiteURL() { return std::string(platform::TrimSpace(config::SiteURL())); }

bool isBuiltinStem(std::string_view stem) {
  for (const std::string& b : content::BuiltinPublicPageStems()) {
    if (b == stem) return true;
  }
  return false;
}

// The custom page stem a path names: trimmed of blanks and then of "/" at both ends, one
// segment, a stored custom page; "" otherwise.
std::string customPageStemOfPath(std::string_view path) {
  // Example: " /faq/ " gives "faq" if that custom page is stored; "/a/b" gives "" because it has
  // two segments.
  std::string_view stem = platform::TrimSpace(path);
  while (!stem.empty() && stem.front() == '/') stem.remove_prefix(1);
  while (!stem.empty() && stem.back() == '/') stem.remove_suffix(1);
  if (stem.empty() || stem.find('/') != std::string_view::npos ||
      !content::IsCustomPublicPageStem(stem)) {
    return "";
  }
  return std::string(stem);
}

}  // namespace

void handlePublicSitePage(http::ResponseWriter& w, http::Request& r, std::string_view stem) {
  if (!isGetOrHead(r)) return http::WriteError(w, "Method Not Allowed", 405);
  // A stem reached through another address is refused. "/FAQ" is lowered to "faq", whose path
  // "/faq" differs from "/FAQ", so it gets not-found.
  if (!content::IsPublicPageOverlayStem(stem) || r.path != content::PublicPagePathForStem(stem)) {
    return renderNotFound(w, r);
  }
  content::PublicPageContent page =
      content::EffectivePublicPageContent(i18n::CurrentLocale(), stem);
  std::string title(platform::TrimSpace(page[std::string(content::kPageTitleKey)]));
  // An empty or blank stored title falls back to the stem itself.
  if (title.empty()) title = std::string(stem);
  // The compliance sections are added after sanitizing, so they pass through unsanitized.
  std::string body = content::SanitizePublicPageHTML(page[std::string(content::kPageBodyKey)]);
  if (stem == "privacy") body = content::ApplyComplianceToPrivacyBody(body);

  TemplateData data =
      baseTemplateData(r, title, "site_page", {{"SitePageStem", Value(std::string(stem))}});
  data.Keywords = title;
  data.Description = title;
  data.SitePageTitle = title;
  data.SitePageBodyHTML = std::move(body);
  renderHTML(w, "public/site_page.html", std::move(data));
}

void HandlePublicHelp(http::ResponseWriter& w, http::Request& r) {
  handlePublicSitePage(w, r, "help");
}
void HandlePublicTerms(http::ResponseWriter& w, http::Request& r) {
  handlePublicSitePage(w, r, "terms");
}
void HandlePublicPrivacy(http::ResponseWriter& w, http::Request& r) {
  handlePublicSitePage(w, r, "privacy");
}
void HandlePublicContact(http::ResponseWriter& w, http::Request& r) {
  handlePublicSitePage(w, r, "contact");
}
void HandlePublicAbout(http::ResponseWriter& w, http::Request& r) {
  handlePublicSitePage(w, r, "about");
}

void HandlePublicCustomSitePage(http::ResponseWriter& w, http::Request& r) {
  std::string stem = customPageStemOfPath(r.path);
  if (stem.empty()) return renderNotFound(w, r);
  // The stored stem is lower-case; "/FAQ" must not serve an empty twin of "/faq".
  handlePublicSitePage(w, r, platform::ToLowerASCII(stem));
}

void HandleHomeOrCustomPage(http::ResponseWriter& w, http::Request& r) {
  // "/" goes straight to HandleHome without a custom-page lookup.
  if (r.path != "/" && !customPageStemOfPath(r.path).empty()) {
    return HandlePublicCustomSitePage(w, r);
  }
  HandleHome(w, r);
}

void HandleHelpDingTalk(http::ResponseWriter& w, http::Request& r) {
  if (!isGetOrHead(r)) return http::WriteError(w, "Method Not Allowed", 405);
  TemplateData data = baseTemplateData(r, i18n::T("help_dingtalk_title"), "help",
                                       {{"AlertsSettingsURL", Value("/user/settings/alerts")}});
  data.Description = i18n::T("help_dingtalk_desc");
  data.Keywords = i18n::T("help_dingtalk_keywords");
  renderHTML(w, "public/help_dingtalk.html", std::move(data));
}

std::string publicSiteBaseURL(const http::Request& r) {
  std::string site = configuredSiteURL();
  if (!site.empty() && site.find("127.0.0.1") == std::string::npos) {
    return withoutTrailingSlashes(site);
  }
  std::string scheme = r.tls ? "https" : "http";
  std::string proto = r.header.Get("X-Forwarded-Proto");
  if (!proto.empty()) {
    // Only the first value of a list counts: "https, http" gives "https".
    scheme = std::string(platform::TrimSpace(std::string_view(proto).substr(0, proto.find(','))));
  }
  // The forwarded host wins over the request's Host.
  std::string host(platform::TrimSpace(r.header.Get("X-Forwarded-Host")));
  if (host.empty()) host = std::string(platform::TrimSpace(r.host));
  // With no host at all, the configured value is used after all, even if it is the local default
  // or empty.
  if (host.empty()) return withoutTrailingSlashes(site);
  return scheme + "://" + host;
}

// Entities keep a "&" or quote in a URL from breaking the XML: "?a=1&b=2" becomes "?a=1&amp;b=2".
std::string xmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void HandleSitemapXML(http::ResponseWriter& w, http::Request& r) {
  const std::string base = withoutTrailingSlashes(publicSiteBaseURL(r));
  std::vector<std::string> paths = {"/",        "/help",    "/help/dingtalk", "/terms",
                                    "/privacy", "/contact", "/about",         "/announcements"};
  // Built-in stems are skipped because the fixed list above already has them.
  for (const std::string& stem : content::AllEditablePublicPageStems()) {
    std::string trimmed(platform::TrimSpace(stem));
    if (!isBuiltinStem(trimmed)) paths.push_back("/" + trimmed);
  }
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const std::string& path : paths) {
    doc += "  <url><loc>" + xmlEscapeText(base + path) + "</loc></url>\n";
  }
  doc += "</urlset>\n";
  // HEAD gets the same headers and status but no body.
  w.header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(doc);
}

// Both methods are registered explicitly, so HEAD reaches the handler that omits the body.
void RegisterSitemapRoute(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /sitemap.xml", HandleSitemapXML},
                        {"HEAD /sitemap.xml", HandleSitemapXML},
                    });
}

void RegisterSitePageRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /help", HandlePublicHelp},
                        {"GET /terms", HandlePublicTerms},
                        {"GET /privacy", HandlePublicPrivacy},
                        {"GET /contact", HandlePublicContact},
                        {"GET /about", HandlePublicAbout},
                        {"GET /help/dingtalk", HandleHelpDingTalk},
                    });
  RegisterSitemapRoute(mux);
}

}  // namespace vorkel::web::site
