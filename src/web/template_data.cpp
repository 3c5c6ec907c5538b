#include "web/template_data.h"

#include <utility>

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

}  // namespace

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

Value ToTemplateValue(const TemplateData& d) {
  return Value::Map{
      {"Title", d.Title},
      {"Keywords", d.Keywords},
      {"Description", d.Description},
      {"CurrentPage", d.CurrentPage},
      {"Year", d.Year},
      {"Version", d.Version},
      {"User", d.User ? ToTemplateValue(*d.User) : Value()},
      {"Data", Value(d.Data)},
      {"Locale", d.Locale},
      {"AvailableLocales", ListOf(d.AvailableLocales)},
      {"SiteName", d.SiteName},
      {"ProductName", d.ProductName},
      {"ProductCode", d.ProductCode},
      {"BrandTeam", d.BrandTeam},
      {"BrandURL", d.BrandURL},
      {"ProductDetailURL", d.ProductDetailURL},
      {"BrandHost", d.BrandHost},
      {"GeneratorMeta", d.GeneratorMeta},
      {"CopyrightMeta", d.CopyrightMeta},
      {"ErrorPath", d.ErrorPath},
      {"CustomHeadHTML", Value::SafeHTML(d.CustomHeadHTML)},
      {"CustomFooterHTML", Value::SafeHTML(d.CustomFooterHTML)},
      {"ShowCustomFooterEmbed", d.ShowCustomFooterEmbed},
      {"FooterShowDevVersion", d.FooterShowDevVersion},
      {"ShowComplianceFooter", d.ShowComplianceFooter},
      {"ShowCookieConsent", d.ShowCookieConsent},
      {"ComplianceGDPRLink", d.ComplianceGDPRLink},
      {"ComplianceCCPALink", d.ComplianceCCPALink},
      {"CookieConsentTitle", d.CookieConsentTitle},
      {"CookieConsentBody", d.CookieConsentBody},
      {"FooterNavLinks", ListOf(d.FooterNavLinks)},
      {"NavPublicAnnouncements", ListOf(d.NavPublicAnnouncements)},
      {"SitePageTitle", d.SitePageTitle},
      {"SitePageBodyHTML", Value::SafeHTML(d.SitePageBodyHTML)},
      {"LogoType", d.LogoType},
      {"LogoURL", d.LogoURL},
      {"LogoText", d.LogoText},
      {"LogoIcon", d.LogoIcon},
      {"LogoIconColor", d.LogoIconColor},
      {"LogoIconShape", d.LogoIconShape},
      {"LogoIconSize", d.LogoIconSize},
      {"LogoFontSize", d.LogoFontSize},
      {"LogoTextColor", d.LogoTextColor},
      {"LogoCustom", d.LogoCustom},
      {"LogoFormType", d.LogoFormType},
      {"LogoFormImage", d.LogoFormImage},
      {"LogoFormText", d.LogoFormText},
  };
}

}  // namespace vorkel::web
