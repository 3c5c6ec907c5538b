/*
 * Keeps the compliance record of cache/compliance_settings.json in memory and builds the public
 * footer view and the privacy-page sections from it. A load reads and decodes the file, fills
 * blank texts from the packaged defaults (translated through i18n) and publishes the result in
 * State under the shared lock; readers get copies. A save fills blanks, sanitises both section
 * bodies, validates every field, writes the file through ReplaceStoredFile and then reloads from
 * disk, so memory always mirrors what the file decodes to. Saves hold save_mu across write and
 * reload, always taken before mu. Privacy bodies are rewritten by stripping old data-rights and
 * ccpa sections with two regexes and appending freshly built ones.
 */
#include "site/compliance.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config/product.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/regex/regex.h"
#include "site/public_page.h"
#include "site/stored_file.h"

namespace vorkel::site {
namespace {

using platform::Error;
using platform::EscapeHTML;
using platform::Result;
using platform::regex::Regexp;

constexpr const char* kCacheDir = "cache";
constexpr const char* kCompliancePath = "cache/compliance_settings.json";
// Link, title and cookie limits are counted in characters (RuneCount); only section bodies are
// limited in bytes.
constexpr size_t kLinkMaxChars = 80;
constexpr size_t kTitleMaxChars = 120;
constexpr size_t kCookieBodyMaxChars = 960;
constexpr size_t kSectionBodyMaxBytes = 32768;

struct State {
  // Serialises saves from the file write through the reload. Taken before mu.
  std::mutex save_mu;
  // The compliance lock. Guards the record below.
  std::shared_mutex mu;
  std::optional<ComplianceSettings> settings;  // Empty until the first load.
};

// A function-local static, so the state is built on first use with thread-safe initialisation.
State& S() {
  static State state;
  return state;
}

// (?is) makes the match case-insensitive and lets "." cross newlines; the id may be quoted with '
// or ", and the lazy .*? ends each match at the first </section> after the opening tag.
const Regexp& DataRightsSection() {
  static const Regexp re = Regexp::MustCompile(
      R"((?is)<section\b[^>]*\bid\s*=\s*["']data-rights["'][^>]*>.*?</section>)");
  return re;
}

const Regexp& CCPASection() {
  static const Regexp re =
      Regexp::MustCompile(R"((?is)<section\b[^>]*\bid\s*=\s*["']ccpa["'][^>]*>.*?</section>)");
  return re;
}

// Calls both accessors during static initialisation so the patterns are compiled before the first
// strip.
[[maybe_unused]] const bool kInitPatterns = (DataRightsSection(), CCPASection(), true);

// A translation that is blank or comes back equal to its key counts as missing; e.g.
// T("compliance.gdpr_link") returning "compliance.gdpr_link" yields "Data rights & GDPR".
std::string ComplianceT(std::string_view key, std::string_view fallback) {
  std::string text(platform::TrimSpace(i18n::T(key)));
  if (!text.empty() && text != key) return text;
  return std::string(fallback);
}

// The text fields in field order, for filling and validating alike.
template <typename Settings, typename Fn>
void EachText(Settings& s, Fn fn) {
  // Enabled is never visited, so defaulting only ever touches the eight texts.
  fn(s.GDPRLink, &ComplianceSettings::GDPRLink);
  fn(s.GDPRTitle, &ComplianceSettings::GDPRTitle);
  fn(s.GDPRBody, &ComplianceSettings::GDPRBody);
  fn(s.CCPALink, &ComplianceSettings::CCPALink);
  fn(s.CCPATitle, &ComplianceSettings::CCPATitle);
  fn(s.CCPABody, &ComplianceSettings::CCPABody);
  fn(s.CookieTitle, &ComplianceSettings::CookieTitle);
  fn(s.CookieBody, &ComplianceSettings::CookieBody);
}

// Each step runs only while r is still ok, so the error returned is that of the first check that
// failed.
Result<ComplianceSettings> DecodeComplianceFile(std::string_view data) {
  auto parsed = platform::json::Parse(data, {.skip_bom = true});
  if (!parsed) return parsed.error();
  const platform::json::Value& v = *parsed;
  ComplianceSettings s;
  Result<void> r = platform::json::ExpectObject(v, "include.ComplianceSettings");
  if (r) r = platform::json::GetBool(v, "enabled", &s.Enabled);
  // The keys pair with field pointers in the same order EncodeCompliance writes them.
  for (auto [key, field] : {std::pair{"gdpr_link", &s.GDPRLink},
                            {"gdpr_title", &s.GDPRTitle},
                            {"gdpr_body", &s.GDPRBody},
                            {"ccpa_link", &s.CCPALink},
                            {"ccpa_title", &s.CCPATitle},
                            {"ccpa_body", &s.CCPABody},
                            {"cookie_title", &s.CookieTitle},
                            {"cookie_body", &s.CookieBody}}) {
    if (r) r = platform::json::GetString(v, key, field);
  }
  if (!r) return r.error();
  return s;
}

Result<ComplianceSettings> ReadComplianceFile() {
  auto data = platform::fs::ReadFile(kCompliancePath);
  if (!data) return data.error();
  return DecodeComplianceFile(*data);
}

// In the ZuVorkel variant the file is never read; otherwise a missing or undecodable file gives
// the enabled defaults, and a decoded file keeps its own Enabled flag.
ComplianceSettings LoadComplianceFromDisk() {
  ComplianceSettings defaults = PackagedComplianceDefaults();
  if (config::IsZuVorkel()) {
    defaults.Enabled = false;
    return defaults;
  }
  auto stored = ReadComplianceFile();
  if (!stored) return defaults;
  return stored->withDefaultsFilled(defaults);
}

// Reads the disk before taking the lock and replaces the whole record under the exclusive lock;
// readers holding copies are unaffected.
ComplianceSettings ReloadComplianceMem() {
  ComplianceSettings fresh = LoadComplianceFromDisk();
  std::unique_lock lock(S().mu);
  S().settings = fresh;
  return fresh;
}

// The required check runs before the length check; e.g. an 81-character link with limit 80 gives
// "内容过长", a whitespace-only one "内容不能为空".
Result<void> ValidateComplianceField(std::string_view text, size_t limit, bool required) {
  std::string_view trimmed = platform::TrimSpace(text);
  if (required && trimmed.empty()) return Error("内容不能为空");
  if (platform::RuneCount(trimmed) > limit) return Error("内容过长");
  return platform::Ok();
}

// Measured in bytes of the trimmed text, so multibyte characters reach the 32768 limit sooner.
Result<void> ValidateComplianceBody(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  if (trimmed.empty()) return Error("正文不能为空");
  if (trimmed.size() > kSectionBodyMaxBytes) return Error("正文过长");
  return platform::Ok();
}

Result<void> ValidateComplianceSettings(const ComplianceSettings& s) {
  // The braced list evaluates all eight checks left to right before the loop; the first failure in
  // field order is returned.
  for (auto r : {ValidateComplianceField(s.GDPRLink, kLinkMaxChars, true),
                 ValidateComplianceField(s.GDPRTitle, kTitleMaxChars, true),
                 ValidateComplianceBody(s.GDPRBody),
                 ValidateComplianceField(s.CCPALink, kLinkMaxChars, true),
                 ValidateComplianceField(s.CCPATitle, kTitleMaxChars, true),
                 ValidateComplianceBody(s.CCPABody),
                 ValidateComplianceField(s.CookieTitle, kTitleMaxChars, true),
                 ValidateComplianceField(s.CookieBody, kCookieBodyMaxChars, true)}) {
    if (!r) return r;
  }
  return platform::Ok();
}

// Writes all nine keys, so the output decodes back through DecodeComplianceFile.
std::string EncodeCompliance(const ComplianceSettings& s) {
  platform::json::Value v = platform::json::Value::Object();
  v.Set("enabled", s.Enabled)
      .Set("gdpr_link", s.GDPRLink)
      .Set("gdpr_title", s.GDPRTitle)
      .Set("gdpr_body", s.GDPRBody)
      .Set("ccpa_link", s.CCPALink)
      .Set("ccpa_title", s.CCPATitle)
      .Set("ccpa_body", s.CCPABody)
      .Set("cookie_title", s.CookieTitle)
      .Set("cookie_body", s.CookieBody);
  return platform::json::EncodeIndent(v);
}

// Copies the views as given, without trimming.
ComplianceSettings FromArguments(bool enabled, std::string_view gdpr_link,
                                 std::string_view gdpr_title, std::string_view gdpr_body,
                                 std::string_view ccpa_link, std::string_view ccpa_title,
                                 std::string_view ccpa_body, std::string_view cookie_title,
                                 std::string_view cookie_body) {
  ComplianceSettings s;
  s.Enabled = enabled;
  s.GDPRLink = gdpr_link;
  s.GDPRTitle = gdpr_title;
  s.GDPRBody = gdpr_body;
  s.CCPALink = ccpa_link;
  s.CCPATitle = ccpa_title;
  s.CCPABody = ccpa_body;
  s.CookieTitle = cookie_title;
  s.CookieBody = cookie_body;
  return s;
}

}  // namespace

// Only whitespace-only fields are replaced; a non-blank field is kept untrimmed. E.g. GDPRTitle "
// " becomes defaults.GDPRTitle.
ComplianceSettings ComplianceSettings::withDefaultsFilled(
    const ComplianceSettings& defaults) const {
  ComplianceSettings out = *this;
  EachText(out, [&](std::string& field, std::string ComplianceSettings::*member) {
    if (platform::TrimSpace(field).empty()) field = defaults.*member;
  });
  return out;
}

// Link, title and cookie texts follow the locale current at the call; the two bodies are fixed
// HTML. A record loaded once keeps the texts of the locale active at that load.
ComplianceSettings PackagedComplianceDefaults() {
  ComplianceSettings d;
  d.Enabled = true;
  d.GDPRLink = ComplianceT("compliance.gdpr_link", "Data rights & GDPR");
  d.GDPRTitle = ComplianceT("compliance.gdpr_title", "Your rights (GDPR)");
  d.GDPRBody =
      "<p>You may access or update your profile data. Contact the site operator to request "
      "account deletion where applicable law allows.</p>";
  d.CCPALink = ComplianceT("compliance.ccpa_link", "California privacy (CCPA)");
  d.CCPATitle = ComplianceT("compliance.ccpa_title", "California privacy (CCPA)");
  d.CCPABody =
      "<p>We do not sell personal information. California residents may contact us to "
      "exercise applicable rights.</p>";
  d.CookieTitle = ComplianceT("compliance.cookie_title", "Cookies & privacy");
  d.CookieBody = ComplianceT("compliance.cookie_body",
                             "We use cookies for login, security, and essential features. You "
                             "can accept all or use only necessary cookies.");
  return d;
}

ComplianceSettings LoadComplianceSettings() {
  {
    std::shared_lock lock(S().mu);
    // Fast path under the shared lock; returns a copy.
    if (S().settings) return *S().settings;
  }
  // Loading translates through the locale module, so it runs outside the compliance lock;
  // the first record published wins.
  ComplianceSettings fresh = LoadComplianceFromDisk();
  std::unique_lock lock(S().mu);
  if (!S().settings) S().settings = std::move(fresh);
  return *S().settings;
}

Result<void> SaveComplianceSettings(bool enabled, std::string_view gdpr_link,
                                    std::string_view gdpr_title, std::string_view gdpr_body,
                                    std::string_view ccpa_link, std::string_view ccpa_title,
                                    std::string_view ccpa_body, std::string_view cookie_title,
                                    std::string_view cookie_body) {
  // Refused before any filling, validation or file access.
  if (config::IsZuVorkel()) return Error("intl compliance is not available on this edition");
  // Blanks are filled before sanitising, so an empty body submission stores the packaged body
  // instead of failing.
  ComplianceSettings s = FromArguments(enabled, gdpr_link, gdpr_title, gdpr_body, ccpa_link,
                                       ccpa_title, ccpa_body, cookie_title, cookie_body)
                             .withDefaultsFilled(PackagedComplianceDefaults());
  // The emptiness checks that follow can still fail when a body comes out of the sanitiser blank.
  s.GDPRBody = SanitizePublicPageHTML(platform::TrimSpace(s.GDPRBody));
  s.CCPABody = SanitizePublicPageHTML(platform::TrimSpace(s.CCPABody));
  if (auto r = ValidateComplianceSettings(s); !r) return r;

  // Held through the write and the reload, so two saves cannot leave memory holding an older
  // file's contents; ReloadComplianceMem takes mu inside it, keeping the lock order.
  std::scoped_lock save(S().save_mu);
  if (auto r = platform::fs::MkdirAll(kCacheDir, 0755); !r) return r;
  // The callback tells ReplaceStoredFile whether the encoded bytes decode as a settings file.
  if (auto r = ReplaceStoredFile(kCompliancePath, EncodeCompliance(s),
                                 [](std::string_view d) { return DecodeComplianceFile(d).ok(); });
      !r) {
    return r;
  }
  (void)ReloadComplianceMem();
  return platform::Ok();
}

// Only trims; no defaults, sanitising or validation are applied here.
ComplianceSettings ParseComplianceSettingsFromForm(
    bool enabled, std::string_view gdpr_link, std::string_view gdpr_title,
    std::string_view gdpr_body, std::string_view ccpa_link, std::string_view ccpa_title,
    std::string_view ccpa_body, std::string_view cookie_title, std::string_view cookie_body) {
  using platform::TrimSpace;
  return FromArguments(enabled, TrimSpace(gdpr_link), TrimSpace(gdpr_title), TrimSpace(gdpr_body),
                       TrimSpace(ccpa_link), TrimSpace(ccpa_title), TrimSpace(ccpa_body),
                       TrimSpace(cookie_title), TrimSpace(cookie_body));
}

CompliancePublicView CompliancePublicViewForTemplate() {
  CompliancePublicView view;
  // The ZuVorkel variant and a disabled record both yield the all-off view; otherwise both flags
  // are set together.
  if (config::IsZuVorkel()) return view;
  ComplianceSettings s = LoadComplianceSettings();
  if (!s.Enabled) return view;
  view.ShowComplianceFooter = true;
  view.ShowCookieConsent = true;
  view.ComplianceGDPRLink = s.GDPRLink;
  view.ComplianceCCPALink = s.CCPALink;
  view.CookieConsentTitle = s.CookieTitle;
  view.CookieConsentBody = s.CookieBody;
  return view;
}

// E.g. "<p>A</p>\n<section id='ccpa'>x</section>" becomes "<p>A</p>".
std::string StripCompliancePrivacySections(std::string_view body) {
  std::string out = DataRightsSection().ReplaceAllLiteral(body, "");
  out = CCPASection().ReplaceAllLiteral(out, "");
  return std::string(platform::TrimSpace(out));
}

// Titles are escaped; bodies are inserted as stored and trimmed.
std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& settings) {
  if (!settings.Enabled) return "";
  using platform::TrimSpace;
  std::string out = "<section id=\"data-rights\"><h2>";
  out += EscapeHTML(TrimSpace(settings.GDPRTitle));
  out += "</h2>";
  out += TrimSpace(settings.GDPRBody);
  out += "</section><section id=\"ccpa\"><h2>";
  out += EscapeHTML(TrimSpace(settings.CCPATitle));
  out += "</h2>";
  out += TrimSpace(settings.CCPABody);
  out += "</section>";
  return out;
}

// Stripping runs in every case, so old sections vanish even when nothing is added; e.g. a body
// holding only old sections returns just the new ones, with no leading newline.
std::string ApplyComplianceToPrivacyBody(std::string_view body) {
  std::string stripped = StripCompliancePrivacySections(body);
  if (config::IsZuVorkel()) return stripped;
  ComplianceSettings s = LoadComplianceSettings();
  if (!s.Enabled) return stripped;
  std::string sections = BuildCompliancePrivacySectionsHTML(s);
  if (stripped.empty()) return sections;
  return stripped + "\n" + sections;
}

// The next LoadComplianceSettings reads the disk again; save_mu is not taken.
void ResetComplianceForTest() {
  std::unique_lock lock(S().mu);
  S().settings.reset();
}

}  // namespace vorkel::site
