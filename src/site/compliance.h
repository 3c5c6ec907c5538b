// Privacy compliance texts of the international variant: the GDPR and CCPA sections of the
// privacy page, their footer links and the cookie-consent notice, kept in
// cache/compliance_settings.json. In the ZuVorkel variant nothing is shown, generated or
// saved; only stale sections are still stripped from the privacy body.
//
// Thread-safe: the record is loaded on first use and replaced whole after each save under
// the compliance lock; readers get copies; saves run one at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::site {

// JSON keys in field order: "enabled", "gdpr_link", "gdpr_title", "gdpr_body", "ccpa_link",
// "ccpa_title", "ccpa_body", "cookie_title", "cookie_body".
struct ComplianceSettings {
  bool Enabled = false;     // The feature is on (packaged default: true).
  std::string GDPRLink;     // Footer link label to the GDPR section; 80 characters.
  std::string GDPRTitle;    // Plain-text heading of the GDPR section; 120 characters.
  std::string GDPRBody;     // HTML of the GDPR section; 32768 bytes.
  std::string CCPALink;     // Footer link label to the CCPA section; 80 characters.
  std::string CCPATitle;    // Plain-text heading of the CCPA section; 120 characters.
  std::string CCPABody;     // HTML of the CCPA section; 32768 bytes.
  std::string CookieTitle;  // Title of the cookie notice; 120 characters.
  std::string CookieBody;   // Text of the cookie notice; 960 characters.

  // A copy whose blank text fields take `defaults`' values; Enabled is kept.
  ComplianceSettings withDefaultsFilled(const ComplianceSettings& defaults) const;
};

// What page templates show.
struct CompliancePublicView {
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
};

// The packaged defaults, the link and title texts translated in the current locale.
ComplianceSettings PackagedComplianceDefaults();

// The loaded record (loading it on first use: the file with blanks filled, the defaults
// when it is missing or bad; in the ZuVorkel variant the defaults, disabled).
ComplianceSettings LoadComplianceSettings();

// Fills blanks from the defaults, sanitises the bodies, validates ("内容不能为空",
// "内容过长", "正文不能为空", "正文过长"), writes the file and reloads it. In the ZuVorkel
// variant: "intl compliance is not available on this edition".
[[nodiscard]] platform::Result<void> SaveComplianceSettings(
    bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
    std::string_view gdpr_body, std::string_view ccpa_link, std::string_view ccpa_title,
    std::string_view ccpa_body, std::string_view cookie_title, std::string_view cookie_body);

// The flag unchanged and every text trimmed.
ComplianceSettings ParseComplianceSettingsFromForm(
    bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
    std::string_view gdpr_body, std::string_view ccpa_link, std::string_view ccpa_title,
    std::string_view ccpa_body, std::string_view cookie_title, std::string_view cookie_body);

// Both flags and the texts when the feature is on and offered; all off and empty otherwise.
CompliancePublicView CompliancePublicViewForTemplate();

// The privacy body without stale sections, followed by the generated ones when on.
std::string ApplyComplianceToPrivacyBody(std::string_view body);

// `body` without <section id="data-rights"> and <section id="ccpa"> elements, trimmed.
std::string StripCompliancePrivacySections(std::string_view body);

// The two sections' HTML (titles escaped, bodies as stored); "" when disabled.
std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& settings);

// Forgets the loaded record. Tests only.
void ResetComplianceForTest();

}  // namespace vorkel::site
