/*
 * Builds the per-request TemplateData that pages render from, and writes rendered pages.
 * baseTemplateData fills site and product texts, the session user, locale, footer and compliance
 * data, then announcements, site-embed and logo fields. renderHTML then renders it. renderNotFound
 * writes its 404 status before building anything, so renderHTML keeps that status and only sets
 * the body. The footer and announcement helpers are also used alone, on lists and records a caller
 * already holds.
 */
#include "web/render.h"

#include <string>
#include <utility>

#include "config/config_file.h"
#include "config/product.h"
#include "config/runtime_config.h"
#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "site/announcements.h"
#include "site/compliance.h"
#include "site/custom_page.h"
#include "web/notfound.h"
#include "web/session.h"
#include "web/site_embed.h"
#include "web/template.h"
#include "web/template_internal.h"

namespace vorkel::web {

namespace {

namespace http = platform::http;

// Passed to the lookup as its limit; entries with blank titles are dropped afterwards, so fewer
// than ten may be shown.
constexpr int kNavAnnouncementLimit = 10;

void FillSiteAndProduct(TemplateData& d) {
  d.SiteName = config::AppSiteName();
  d.Keywords = config::AppSiteKeywords();
  d.Description = config::AppSiteDescription();
  const detail::ProductTexts& product = detail::productTexts();
  d.Version = product.Version;
  d.ProductName = product.ProductName;
  d.ProductCode = product.ProductCode;
  d.BrandTeam = product.BrandTeam;
  d.BrandURL = product.BrandURL;
  d.ProductDetailURL = product.ProductDetailURL;
  d.BrandHost = product.BrandHost;
  d.GeneratorMeta = product.GeneratorMeta;
  // CopyrightMeta is left to Render, which owns that text.
}

void FillCompliance(TemplateData& d) {
  site::CompliancePublicView view = site::CompliancePublicViewForTemplate();
  d.ShowComplianceFooter = view.ShowComplianceFooter;
  d.ShowCookieConsent = view.ShowCookieConsent;
  d.ComplianceGDPRLink = std::move(view.ComplianceGDPRLink);
  d.ComplianceCCPALink = std::move(view.ComplianceCCPALink);
  d.CookieConsentTitle = std::move(view.CookieConsentTitle);
  d.CookieConsentBody = std::move(view.CookieConsentBody);
}

}  // namespace

TemplateData baseTemplateData(const http::Request& r, std::string_view title,
                              std::string_view page_id, platform::tmpl::Value::Map data) {
  std::shared_ptr<const config::Config> cfg = config::GetConfig();
  TemplateData d;
  FillSiteAndProduct(d);
  if (auto user = GetSessionUser(r)) {
    d.User = NewUserInfo(user->ID, user->Username, user->Email, user->Role);
  }
  d.Locale = i18n::CurrentLocale();
  d.AvailableLocales = i18n::AvailableLocaleOptions();
  d.Title = std::string(title);
  d.CurrentPage = std::string(page_id);
  d.Data = std::move(data);
  // A missing configuration turns the version flag on; any path starting with "/admin" always
  // turns it on.
  d.FooterShowDevVersion =
      !cfg || cfg->App.IsFooterShowDevVersion() || platform::HasPrefix(r.path, "/admin");
  FillCompliance(d);
  d.FooterNavLinks = injectAnnouncementsFooterLink(site::ResolveFooterNavLinks());
  attachPublicNavAnnouncements(d);
  ApplySiteEmbedToTemplate(d);
  ApplyLogoToTemplate(&d);
  return d;
}

void renderHTML(http::ResponseWriter& w, std::string_view name, TemplateData data) {
  // Fills locale fields for records that were built without baseTemplateData.
  if (data.Locale.empty()) data.Locale = i18n::CurrentLocale();
  if (data.AvailableLocales.empty()) data.AvailableLocales = i18n::AvailableLocaleOptions();
  auto page = web::Render(name, std::move(data));
  if (!page) {
    platform::Logf("[render] %v", page.error());
    // A status written before (the not-found page's 404) stays; only the body changes.
    http::WriteError(w, "template error", 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page);
}

void renderNotFound(http::ResponseWriter& w, const http::Request& r) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(404);
  // The not-found stage drops this answer and writes the page itself: render it once.
  if (notFoundAnswerHeld(w)) return;
  platform::tmpl::Value::Map page;
  // These are prefix checks, so "/administrator" also shows the admin back link.
  page["ShowAdminBack"] = platform::HasPrefix(r.path, "/admin");
  page["ShowUserBack"] = platform::HasPrefix(r.path, "/user");
  TemplateData d = baseTemplateData(r, i18n::T("page_404_title"), "404", std::move(page));
  d.Keywords = i18n::T("page_404_keywords");
  d.Description = i18n::T("page_404_description");
  d.ErrorPath = r.path;
  renderHTML(w, "public/404.html", std::move(d));
}

std::vector<FooterNavLink> injectAnnouncementsFooterLink(std::vector<FooterNavLink> links) {
  constexpr std::string_view kKey = "footer.link_announcements";
  std::string label(platform::TrimSpace(i18n::T(kKey)));
  // A missing translation is detected by T returning the key itself, so the English fallback is
  // used then too.
  if (label.empty() || label == kKey) label = "Announcements";
  FooterNavLink link{"announcements", label, "/announcements", false};

  std::vector<FooterNavLink> out;
  out.reserve(links.size() + 1);
  bool placed = false;
  for (FooterNavLink& l : links) {
    // The stem is read before `l` is moved from, since the moved-from link can no longer be relied
    // on.
    bool help = l.Stem == "help";
    out.push_back(std::move(l));
    if (help) {
      out.push_back(link);
      placed = true;
    }
  }
  // With no "help" link, [home, about] becomes [announcements, home, about]; with one, [home,
  // help, about] becomes [home, help, announcements, about].
  if (!placed) out.insert(out.begin(), link);
  return out;
}

void attachPublicNavAnnouncements(TemplateData& data) {
  auto items = site::ListAnnouncementsNav(kNavAnnouncementLimit);
  // A failed or empty lookup leaves NavPublicAnnouncements unchanged rather than clearing it.
  if (!items || items->empty()) return;
  for (const site::AnnouncementSummary& s : *items) {
    std::string title(platform::TrimSpace(s.Title));
    if (title.empty()) continue;
    data.NavPublicAnnouncements.push_back({s.ID, std::move(title), s.NavTextColor});
  }
}

}  // namespace vorkel::web
