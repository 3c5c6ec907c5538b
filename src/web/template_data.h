// The page record: the value every page template is executed on, with the signed-in user
// and the navigation announcements inside it. Field names are the names templates address.
//
// Records are plain values; each render works on its own copy. The conversions below turn
// a record into the template value whose map keys are the field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "i18n/i18n.h"
#include "platform/tmpl/tmpl.h"
#include "site/custom_page.h"

namespace vorkel::web {

// The signed-in user as templates see it.
struct UserInfo {
  int64_t UserID = 0;
  std::string Username;
  std::string Email;
  int64_t Role = 0;      // 1 administrator, 2 user.
  bool IsAdmin = false;  // Role == 1.
};

// One announcement of the navigation bar.
struct NavPublicAnnouncement {
  int64_t ID = 0;
  std::string Title;         // Trimmed.
  std::string NavTextColor;  // "" or a colour.
};

using FooterNavLink = vorkel::site::FooterNavLink;

// The data of one page. Trusted HTML fields are inserted into pages without escaping.
struct TemplateData {
  std::string Title;        // Page title, from the handler.
  std::string Keywords;     // Meta keywords.
  std::string Description;  // Meta description.
  std::string CurrentPage;  // Page id: "home", "404", "login", "user", "admin", ...
  int64_t Year = 0;         // Current year; Render fills it while 0.
  std::string Version;      // Program version; Render always sets it.
  std::optional<UserInfo> User;               // None without a signed-in user.
  platform::tmpl::Value::Map Data;            // The handler's page data.
  std::string Locale;                         // Current locale code.
  std::vector<i18n::LocaleOption> AvailableLocales;
  std::string SiteName;
  std::string ProductName;
  std::string ProductCode;
  std::string BrandTeam;
  std::string BrandURL;
  std::string ProductDetailURL;
  std::string BrandHost;
  std::string GeneratorMeta;
  std::string CopyrightMeta;
  std::string ErrorPath;         // The requested path, on the not-found page only.
  std::string CustomHeadHTML;    // Trusted HTML.
  std::string CustomFooterHTML;  // Trusted HTML.
  bool ShowCustomFooterEmbed = false;
  bool FooterShowDevVersion = false;
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
  std::vector<FooterNavLink> FooterNavLinks;
  std::vector<NavPublicAnnouncement> NavPublicAnnouncements;
  std::string SitePageTitle;
  std::string SitePageBodyHTML;  // Trusted HTML.
  std::string LogoType;          // "image" or "text".
  std::string LogoURL;
  std::string LogoText;
  std::string LogoIcon;
  std::string LogoIconColor;
  std::string LogoIconShape;
  int64_t LogoIconSize = 0;
  int64_t LogoFontSize = 0;
  std::string LogoTextColor;
  bool LogoCustom = false;
  std::string LogoFormType;
  std::string LogoFormImage;
  std::string LogoFormText;
};

// A UserInfo for a session user's fields; IsAdmin follows the role.
UserInfo NewUserInfo(int64_t id, std::string username, std::string email, int64_t role);

// Template values with one key per field.
platform::tmpl::Value ToTemplateValue(const UserInfo& user);
platform::tmpl::Value ToTemplateValue(const NavPublicAnnouncement& item);
platform::tmpl::Value ToTemplateValue(const FooterNavLink& link);
platform::tmpl::Value ToTemplateValue(const i18n::LocaleOption& option);
// Trusted HTML fields become safe HTML; a missing user becomes null.
platform::tmpl::Value ToTemplateValue(const TemplateData& data);
platform::tmpl::Value ToTemplateValue(TemplateData&& data);
// A database value as a template value: integers, floats, text; null stays null.
platform::tmpl::Value FromDBValue(const db::Value& v);

}  // namespace vorkel::web
