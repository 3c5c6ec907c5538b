/*
 * Serves the site-pages editor. A GET renders the editor for one page stem and content locale. A
 * POST parses the form, resolves the page, runs one action against the site-content stores, and
 * then either redirects with a result flag or renders the editor again with the error. A failed
 * action records what was typed in Typed, so RenderEditor shows the submitted values instead of
 * the stored ones. The redirect's flag is turned into a notice by FlashNotice on the following
 * GET. The file also registers the editor's routes and the product agreement route.
 */
#include "web/admin/site_pages.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/product.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/url/url.h"
#include "site/compliance.h"
#include "site/public_page.h"
#include "web/admin/admin_internal.h"
#include "web/admin/product_agreement.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;
namespace content = vorkel::site;
using platform::Error;
using platform::Result;
using platform::tmpl::Value;

// The redirect target after a successful POST; SitePagesPost appends the page, the content locale
// and the result flag.
constexpr std::string_view kEditorPath = "/admin/site-pages";
// Appended after the custom-page create and delete flags, so those redirects land on that fragment
// of the editor.
constexpr std::string_view kPublicAnchor = "#sd-sitepages-public";

// A posted field, trimmed; the query is never consulted.
std::string Posted(http::Request& r, std::string_view key) {
  return std::string(platform::TrimSpace(r.PostFormValue(key)));
}

// What a failed save typed, shown again instead of the stored values.
struct Typed {
  // Each member is set only by the action that failed with it, so every other section still
  // renders from storage.
  std::optional<std::pair<std::string, std::string>> page;  // title, body
  std::optional<std::vector<content::SitePageNavItem>> nav;
  std::optional<content::ComplianceSettings> compliance;
};

// Where a successful action sends the editor: the page to show and the result flag.
struct Done {
  // The page the redirect opens; flag is a query suffix beginning with "&", possibly followed by
  // the anchor.
  std::string stem;
  std::string flag;
};

content::ComplianceSettings PostedCompliance(http::Request& r) {
  // Compliance is enabled only by the exact value "1"; every text field arrives trimmed.
  return content::ParseComplianceSettingsFromForm(
      r.PostFormValue("compliance_enabled") == "1", Posted(r, "compliance_gdpr_link"),
      Posted(r, "compliance_gdpr_title"), Posted(r, "compliance_gdpr_body"),
      Posted(r, "compliance_ccpa_link"), Posted(r, "compliance_ccpa_title"),
      Posted(r, "compliance_ccpa_body"), Posted(r, "compliance_cookie_title"),
      Posted(r, "compliance_cookie_body"));
}

// Dispatches on the exact action string; each branch gives either the redirect target or the
// store's error. Only save_nav, save_compliance and the page save fill typed on failure; reset,
// create and delete have nothing to show again.
Result<Done> RunAction(http::Request& r, const AdminSitePage& page, Typed& typed) {
  const std::string action = Posted(r, "action");
  if (action == "reset") {
    if (auto done = content::DeletePublicPageOverlay(page.locale, page.stem); !done.ok()) {
      return done.error();
    }
    return Done{page.stem, "&reset=1"};
  }
  if (action == "save_nav") {
    std::vector<content::SitePageNavItem> items = parseAdminSitePagesNavForm(r);
    if (auto saved = content::SaveSitePagesNav(items); !saved.ok()) {
      typed.nav = std::move(items);
      return saved.error();
    }
    return Done{page.stem, "&nav_saved=1"};
  }
  if (action == "create_custom") {
    // The stem is passed to the store as posted; the redirect lower-cases it, so creating "FAQ"
    // opens the editor on "faq".
    std::string stem = Posted(r, "custom_stem");
    if (auto made = content::CreateCustomPublicPage(stem, Posted(r, "custom_label"), page.locale);
        !made.ok()) {
      return made.error();
    }
    // The fragment follows the flag, giving for example
    // "...&custom_created=1#sd-sitepages-public".
    return Done{platform::ToLowerASCII(stem), "&custom_created=1" + std::string(kPublicAnchor)};
  }
  if (action == "delete_custom") {
    // The posted "page" field names the page to delete, read from the body only; when it is blank,
    // the page being edited is deleted.
    std::string stem = Posted(r, "page");
    if (stem.empty()) stem = page.stem;
    if (auto gone = content::DeleteCustomPublicPage(stem); !gone.ok()) return gone.error();
    // After a deletion the redirect opens the fixed stem "terms" rather than the deleted stem.
    return Done{"terms", "&custom_deleted=1" + std::string(kPublicAnchor)};
  }
  if (action == "save_compliance") {
    // Outside the international variant the save is refused before anything is parsed, matching
    // the ShowComplianceAdmin flag RenderEditor passes to the template.
    if (!config::IsVorkelIntl()) {
      return Error(i18n::T("admin.site_pages.flash_compliance_unsupported"));
    }
    content::ComplianceSettings c = PostedCompliance(r);
    auto saved =
        content::SaveComplianceSettings(c.Enabled, c.GDPRLink, c.GDPRTitle, c.GDPRBody, c.CCPALink,
                                        c.CCPATitle, c.CCPABody, c.CookieTitle, c.CookieBody);
    if (!saved.ok()) {
      typed.compliance = std::move(c);
      return saved.error();
    }
    return Done{page.stem, "&compliance_saved=1"};
  }
  // Any other action, none included, saves the page: the actions compare exactly.
  std::string title = Posted(r, "field_page_title");
  std::string body = Posted(r, "field_page_body");
  // The overlay is stored per locale and stem and holds exactly the two keys, title and body.
  auto saved = content::SavePublicPageOverlay(
      page.locale, page.stem,
      {{std::string(content::kPageTitleKey), title}, {std::string(content::kPageBodyKey), body}});
  if (!saved.ok()) {
    typed.page = {std::move(title), std::move(body)};
    return saved.error();
  }
  return Done{page.stem, "&saved=1"};
}

// The notice of the first result flag that is exactly "1".
std::string FlashNotice(const http::Values& query) {
  // Order sets precedence: with both saved=1 and reset=1 in the query, only the saved notice is
  // shown.
  static const std::pair<const char*, const char*> kFlags[] = {
      {"saved", "admin.site_pages.flash_saved"},
      {"reset", "admin.site_pages.flash_reset"},
      {"nav_saved", "admin.site_pages.flash_nav_saved"},
      {"compliance_saved", "admin.site_pages.flash_compliance_saved"},
      {"custom_created", "admin.site_pages.flash_custom_created"},
      {"custom_deleted", "admin.site_pages.flash_custom_deleted"},
  };
  for (const auto& [flag, key] : kFlags) {
    // A flag with any other value, such as "true" or "01", gives no notice.
    if (query.Get(flag) == "1") return i18n::T(key);
  }
  return "";
}

Value NavValue(const std::vector<content::SitePageNavItem>& items) {
  Value::List out;
  for (const content::SitePageNavItem& item : items) {
    // One map per entry, keyed by the SitePageNavItem field names, in the stored order.
    out.push_back(Value(Value::Map{{"Stem", item.Stem},
                                   {"Enabled", item.Enabled},
                                   {"Label", item.Label},
                                   {"URL", item.URL},
                                   {"Sort", item.Sort}}));
  }
  return Value(std::move(out));
}

void PutCompliance(Value::Map& view, const content::ComplianceSettings& c) {
  view["ComplianceEnabled"] = c.Enabled;
  view["ComplianceGDPRLink"] = c.GDPRLink;
  view["ComplianceGDPRTitle"] = c.GDPRTitle;
  view["ComplianceGDPRBody"] = c.GDPRBody;
  view["ComplianceCCPALink"] = c.CCPALink;
  view["ComplianceCCPATitle"] = c.CCPATitle;
  view["ComplianceCCPABody"] = c.CCPABody;
  view["ComplianceCookieTitle"] = c.CookieTitle;
  view["ComplianceCookieBody"] = c.CookieBody;
}

void PutPages(Value::Map& view, const AdminSitePage& page) {
  Value::List tabs;
  for (const content::SitePageCustomItem& item : content::LoadSitePagesCustom()) {
    // A custom page whose label is blank or only spaces shows its stem on the tab.
    std::string label(platform::TrimSpace(item.Label));
    tabs.push_back(
        Value(Value::Map{{"stem", item.Stem}, {"label", label.empty() ? item.Stem : label}}));
  }
  view["AdminSitePageCustomTabs"] = std::move(tabs);
  Value::List stems;
  Value::Map defaults;
  for (const std::string& stem : content::AllEditablePublicPageStems()) {
    stems.push_back(stem);
    std::string label = content::CustomPublicPageLabel(stem);
    // A custom page uses its stored label; a page without one falls back to the translation
    // "footer.link_<stem>".
    defaults[stem] = label.empty() ? i18n::T("footer.link_" + stem) : label;
  }
  view["Stems"] = std::move(stems);
  view["AdminSitePageNavDefault"] = std::move(defaults);
  Value::List locales;
  Value::Map locale_labels;
  for (const std::string& code : i18n::SupportedLocales()) {
    locales.push_back(code);
    std::string key = "lang_" + code;
    // Same rule as the product agreement page: "pt-BR" looks up "lang_pt_BR", and an untranslated
    // locale shows its code.
    for (char& c : key) c = c == '-' ? '_' : c;
    std::string label = i18n::T(key);
    locale_labels[code] = label == key ? code : label;
  }
  view["AdminLocales"] = std::move(locales);
  view["AdminLocaleLabels"] = std::move(locale_labels);
  std::string preview = content::PublicPagePathForStem(page.stem);
  // With locale "fr" the preview is the stem's public path plus "?<locale param>=fr", escaped; an
  // empty locale gives the bare path.
  if (!page.locale.empty()) {
    preview +=
        "?" + std::string(i18n::kLocaleParam) + "=" + platform::url::QueryEscape(page.locale);
  }
  view["AdminSitePagePreviewURL"] = preview;
  view["AdminSitePageIsCustom"] = content::IsCustomPublicPageStem(page.stem);
  view["AdminSitePageHasOverlay"] = content::PublicPageOverlayConfigured(page.locale, page.stem);
}

void RenderEditor(http::ResponseWriter& w, const http::Request& r, const AdminSitePage& page,
                  std::string notice, std::string error, const Typed& typed = {}) {
  Value::Map view;
  view["ActiveNav"] = "site_pages";
  view["AdminSitePageStem"] = page.stem;
  view["AdminSitePageLang"] = page.locale;
  content::PublicPageContent text = content::EffectivePublicPageContent(page.locale, page.stem);
  // The typed title and body win only after a failed page save; otherwise the effective text for
  // the locale and stem is shown.
  view["AdminSitePageTitle"] =
      typed.page ? typed.page->first : text[std::string(content::kPageTitleKey)];
  view["AdminSitePageBody"] =
      typed.page ? typed.page->second : text[std::string(content::kPageBodyKey)];
  PutPages(view, page);
  // Likewise the navigation and compliance sections show the typed values only when their own save
  // failed.
  view["AdminSitePageNav"] = NavValue(typed.nav ? *typed.nav : content::LoadSitePagesNav());
  view["ShowComplianceAdmin"] = config::IsVorkelIntl();
  PutCompliance(view, typed.compliance ? *typed.compliance : content::LoadComplianceSettings());
  view["FlashNotice"] = std::move(notice);
  view["FlashError"] = std::move(error);
  renderHTML(w, "admin/site_pages.html",
             baseTemplateData(r, i18n::T("admin.page.site_pages"), "admin", std::move(view)));
}

void SitePagesPost(http::ResponseWriter& w, http::Request& r) {
  // The page and locale may come from the body, so it is parsed first; a body that does not
  // parse leaves them to the query.
  const bool parsed = r.ParseForm().ok();
  // The page is resolved after ParseForm, so parseAdminSitePageQuery's fallback can read page and
  // content_lang from the body.
  const AdminSitePage page = parseAdminSitePageQuery(r);
  if (!parsed) {
    // An unparsable form runs no action; the editor is shown again with the parse error.
    RenderEditor(w, r, page, "", i18n::T("admin.site_pages.flash_parse"));
    return;
  }
  Typed typed;
  Result<Done> done = RunAction(r, page, typed);
  if (!done.ok()) {
    // The typed values go back with the error, so the administrator's edit is not lost.
    RenderEditor(w, r, page, "", done.error().message(), typed);
    return;
  }
  // 303 makes the browser follow with a GET, so reloading the result does not post the form again.
  // For example: "/admin/site-pages?page=faq&content_lang=en&saved=1".
  http::Redirect(w, r,
                 std::string(kEditorPath) + "?page=" + platform::url::QueryEscape(done->stem) +
                     "&content_lang=" + platform::url::QueryEscape(page.locale) + done->flag,
                 303);
}

}  // namespace

AdminSitePage parseAdminSitePageQuery(http::Request& r) {
  const http::Values query = r.Query();
  const bool post = r.method == "POST";
  // The query wins; only a POST whose query value is blank falls back to the posted field.
  auto value = [&](std::string_view key) {
    std::string v(platform::TrimSpace(query.Get(key)));
    if (v.empty() && post) v = std::string(platform::TrimSpace(r.PostFormValue(key)));
    return v;
  };
  AdminSitePage page;
  std::string stem = value("page");
  // An empty or unknown stem edits "about".
  if (!content::IsPublicPageOverlayStem(stem)) {
    page.stem = "about";
  } else if (content::IsCustomPublicPageStem(stem)) {
    // Custom stems are stored lower-case; "FAQ" must edit the overlay that /faq reads.
    page.stem = platform::ToLowerASCII(stem);
  } else {
    page.stem = stem;
  }
  std::string lang = value("content_lang");
  // A blank content_lang takes the current locale before normalising.
  page.locale = i18n::NormalizeLocale(lang.empty() ? i18n::CurrentLocale() : lang);
  // A value that normalises to empty falls back to LocaleFromContext(nullptr).
  if (page.locale.empty()) page.locale = i18n::LocaleFromContext(nullptr);
  return page;
}

std::vector<content::SitePageNavItem> parseAdminSitePagesNavForm(http::Request& r) {
  std::vector<content::SitePageNavItem> items;
  // Positions count from 1, so the default sort is 10 for the first stem and 30 for the third.
  int64_t position = 0;
  for (const std::string& stem : content::AllEditablePublicPageStems()) {
    ++position;
    content::SitePageNavItem item;
    item.Stem = stem;
    item.Enabled = r.PostFormValue("nav_enabled_" + stem) == "1";
    item.Label = Posted(r, "nav_label_" + stem);
    item.URL = Posted(r, "nav_url_" + stem);
    // Only a blank value or one parseDecimal rejects takes the default; an explicit "0" is kept.
    item.Sort = parseDecimal(Posted(r, "nav_sort_" + stem)).value_or(position * 10);
    items.push_back(std::move(item));
  }
  return items;
}

void HandleAdminSitePages(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  if (r.method == "POST") {
    SitePagesPost(w, r);
    return;
  }
  // A GET carries no error; its notice comes from the result flag of the previous redirect.
  RenderEditor(w, r, parseAdminSitePageQuery(r), FlashNotice(r.Query()), "");
}

void RegisterAdminSitePagesRoutes(http::ServeMux& mux) {
  // The product agreement page is registered here, next to the editor's GET and POST.
  HandleRoutes(mux, {
                        {"GET /admin/site-pages", HandleAdminSitePages},
                        {"POST /admin/site-pages", HandleAdminSitePages},
                        {"GET /admin/product-agreement", HandleAdminProductAgreement},
                    });
}

}  // namespace vorkel::web::admin
