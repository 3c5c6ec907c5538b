/*
 * Converts page records and their parts into template values keyed by field name. The page
 * conversion reuses, per thread, the map built for the previous page once nothing else holds it.
 * releasePageValue, which Render calls after execution, empties that map's entries so their
 * contents are freed between pages. Lists that rarely change from page to page are cached per
 * thread and handed out again while their items compare equal.
 */
#include "web/template_data.h"

#include <algorithm>
#include <utility>

#include "web/template_internal.h"

namespace vorkel::web {
namespace {

using platform::tmpl::Value;

template <typename T>
Value ListOf(const std::vector<T>& items) {
  Value::List list;
  list.reserve(items.size());
  for (const T& item : items) list.push_back(ToTemplateValue(item));
  return Value(std::move(list));
}

// Equality means every field that the conversion puts into the template value matches.
bool Same(const i18n::LocaleOption& a, const i18n::LocaleOption& b) {
  return a.Code == b.Code && a.LabelKey == b.LabelKey && a.FlagURL == b.FlagURL;
}
bool Same(const FooterNavLink& a, const FooterNavLink& b) {
  return a.Stem == b.Stem && a.Label == b.Label && a.URL == b.URL && a.External == b.External;
}

// ListOf for the lists that are the same on nearly every page: each thread keeps the last
// one it built and hands it out again while the items are equal.
template <typename T>
Value SharedListOf(const std::vector<T>& items) {
  // Each list type has its own thread-local cache. Comparing with both ranges also checks the
  // lengths, so a shorter or longer list rebuilds.
  thread_local std::vector<T> last;
  thread_local Value value;
  thread_local bool have = false;
  if (have && std::equal(items.begin(), items.end(), last.begin(), last.end(),
                         [](const T& a, const T& b) { return Same(a, b); })) {
    return value;
  }
  value = ListOf(items);
  last = items;
  have = true;
  return value;
}

}  // namespace

// Only role 1 makes the user an administrator.
UserInfo NewUserInfo(int64_t id, std::string username, std::string email, int64_t role) {
  UserInfo u;
  u.UserID = id;
  u.Username = std::move(username);
  u.Email = std::move(email);
  u.Role = role;
  u.IsAdmin = role == 1;
  return u;
}

Value FromDBValue(const db::Value& v) {
  using K = db::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return Value();
    case K::kBool:
      return Value(v.boolean());
    case K::kInt64:
      return Value(v.int64());
    case K::kUint64:
      return Value(static_cast<int64_t>(v.uint64()));
    case K::kFloat32:
      // Both float widths become doubles; any other kind falls back to its text form.
      return Value(static_cast<double>(v.float32()));
    case K::kFloat64:
      return Value(v.float64());
    default:
      return Value(v.ToText());
  }
}

Value ToTemplateValue(const UserInfo& user) {
  return Value::Map{{"UserID", user.UserID},
                    {"Username", user.Username},
                    {"Email", user.Email},
                    {"Role", user.Role},
                    {"IsAdmin", user.IsAdmin}};
}

Value ToTemplateValue(const NavPublicAnnouncement& item) {
  return Value::Map{{"ID", item.ID}, {"Title", item.Title}, {"NavTextColor", item.NavTextColor}};
}

Value ToTemplateValue(const FooterNavLink& link) {
  return Value::Map{{"Stem", link.Stem},
                    {"Label", link.Label},
                    {"URL", link.URL},
                    {"External", link.External}};
}

Value ToTemplateValue(const i18n::LocaleOption& option) {
  return Value::Map{
      {"Code", option.Code}, {"LabelKey", option.LabelKey}, {"FlagURL", option.FlagURL}};
}

// Copies the record and converts the copy with the moving overload, so the caller's record is left
// intact.
Value ToTemplateValue(const TemplateData& d) { return ToTemplateValue(TemplateData(d)); }

// Moves the texts into the page value: Render builds one per page. The page value always
// has the same keys, so each thread keeps the map of its last page and, once nothing
// refers to that page any more, fills the same entries again instead of allocating them.
namespace {
thread_local std::shared_ptr<Value::Map> kept;
thread_local std::vector<Value*> slots;
}  // namespace

namespace detail {
void releasePageValue() {
  // The entries are cleared only when the thread's cache is the sole owner. Otherwise a returned
  // page value still refers to them.
  if (!kept || kept.use_count() != 1) return;
  for (Value* slot : slots) *slot = Value();
}
}  // namespace detail

Value ToTemplateValue(TemplateData&& d) {
  // Reuse requires that no page value returned earlier is still alive.
  const bool reuse = kept && kept.use_count() == 1;
  std::shared_ptr<Value::Map> page = reuse ? kept : std::make_shared<Value::Map>();
  // A fresh map needs its slot addresses recorded again.
  if (!reuse) slots.clear();
  size_t next = 0;
  auto put = [&](std::string_view key, Value v) {
    if (reuse) {
      *slots[next++] = std::move(v);
      return;
    }
    // The slot is the address of the map's entry. The reuse path writes through it later, so it
    // relies on entries keeping their addresses.
    slots.push_back(&page->insert_or_assign(std::string(key), std::move(v)).first->second);
  };
  put("Title", std::move(d.Title));
  put("Keywords", std::move(d.Keywords));
  put("Description", std::move(d.Description));
  put("CurrentPage", std::move(d.CurrentPage));
  put("Year", d.Year);
  put("Version", std::move(d.Version));
  // Without a signed-in user the User key is null.
  put("User", d.User ? ToTemplateValue(*d.User) : Value());
  put("Data", Value(std::move(d.Data)));
  put("Locale", std::move(d.Locale));
  put("AvailableLocales", SharedListOf(d.AvailableLocales));
  put("SiteName", std::move(d.SiteName));
  put("ProductName", std::move(d.ProductName));
  put("ProductCode", std::move(d.ProductCode));
  put("BrandTeam", std::move(d.BrandTeam));
  put("BrandURL", std::move(d.BrandURL));
  put("ProductDetailURL", std::move(d.ProductDetailURL));
  put("BrandHost", std::move(d.BrandHost));
  put("GeneratorMeta", std::move(d.GeneratorMeta));
  put("CopyrightMeta", std::move(d.CopyrightMeta));
  put("ErrorPath", std::move(d.ErrorPath));
  // The trusted HTML fields are marked safe so that templates insert them unescaped.
  put("CustomHeadHTML", Value::SafeHTML(std::move(d.CustomHeadHTML)));
  put("CustomFooterHTML", Value::SafeHTML(std::move(d.CustomFooterHTML)));
  put("ShowCustomFooterEmbed", d.ShowCustomFooterEmbed);
  put("FooterShowDevVersion", d.FooterShowDevVersion);
  put("ShowComplianceFooter", d.ShowComplianceFooter);
  put("ShowCookieConsent", d.ShowCookieConsent);
  put("ComplianceGDPRLink", std::move(d.ComplianceGDPRLink));
  put("ComplianceCCPALink", std::move(d.ComplianceCCPALink));
  put("CookieConsentTitle", std::move(d.CookieConsentTitle));
  put("CookieConsentBody", std::move(d.CookieConsentBody));
  put("FooterNavLinks", SharedListOf(d.FooterNavLinks));
  // Announcements are rebuilt on every page rather than taken from the shared cache.
  put("NavPublicAnnouncements", ListOf(d.NavPublicAnnouncements));
  put("SitePageTitle", std::move(d.SitePageTitle));
  put("SitePageBodyHTML", Value::SafeHTML(std::move(d.SitePageBodyHTML)));
  put("LogoType", std::move(d.LogoType));
  put("LogoURL", std::move(d.LogoURL));
  put("LogoText", std::move(d.LogoText));
  put("LogoIcon", std::move(d.LogoIcon));
  put("LogoIconColor", std::move(d.LogoIconColor));
  put("LogoIconShape", std::move(d.LogoIconShape));
  put("LogoIconSize", d.LogoIconSize);
  put("LogoFontSize", d.LogoFontSize);
  put("LogoTextColor", std::move(d.LogoTextColor));
  put("LogoCustom", d.LogoCustom);
  put("LogoFormType", std::move(d.LogoFormType));
  put("LogoFormImage", std::move(d.LogoFormImage));
  put("LogoFormText", std::move(d.LogoFormText));
  // Keeping the map here lets the next call on this thread reuse it once every page value returned
  // from it is gone.
  kept = page;
  return Value::SharedMap(std::move(page));
}

}  // namespace vorkel::web
