/*
 * Builds the texts of the public pages by merging each locale's shipped JSON file with an
 * administrator overlay kept under the cache directory, and writes or removes those overlays.
 * Stems are checked against the built-in list and the custom page list before any path is built.
 * Locales are reduced to one plain folder name before use. Every read goes through
 * ReadContentFile, which yields an empty map on any problem, and EffectivePublicPageContent layers
 * shipped text, then overlay, then the fallback locale's pair when the page would be blank. Saved
 * bodies pass through SanitizePublicPageHTML before they are measured and written.
 */
#include "site/public_page.h"

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/regex/regex.h"
#include "site/custom_page.h"

namespace vorkel::site {
namespace {

using platform::Error;
using platform::Result;
using platform::regex::Regexp;

constexpr const char* kOverlayRoot = "cache/public_pages";

// The four rewrites SanitizePublicPageHTML applies in order; all are case-insensitive, and the tag
// patterns let a tag span lines.
struct Patterns {
  Regexp opening_tag =
      Regexp::MustCompile(R"((?is)<\s*(script|iframe|object|embed|form|link|meta|base)\b[^>]*>)");
  Regexp closing_tag =
      Regexp::MustCompile(R"((?is)</\s*(script|iframe|object|embed|form|link|meta|base)\s*>)");
  // Matches one whitespace-led on...= attribute with a double-quoted, single-quoted or bare value,
  // so <b onclick='x()'> becomes <b>.
  Regexp handler_attr = Regexp::MustCompile(R"((?i)\s+on[a-z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))");
  // Only quoted href or src values holding javascript: anywhere match; group 1 keeps the attribute
  // name for the replacement.
  Regexp script_url = Regexp::MustCompile(
      R"((?i)(href|src)\s*=\s*(?:"[^"]*javascript:[^"]*"|'[^']*javascript:[^']*'))");
};

// Compiled once on first use; a function-local static is initialised only once even when threads
// race to it.
const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Touches the patterns during static initialisation so they are compiled when the module loads
// rather than on the first sanitise.
[[maybe_unused]] const Patterns& kInitPatterns = P();

// The explicit length 3 puts the NUL byte into the rejected set, which a plain literal would end
// at. Empty, "." and ".." are refused so the name stays one level below its parent.
bool IsPlainDirName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The locale's folder name, or "" when the locale names no plain folder.
std::string LocaleFolder(std::string_view locale) {
  std::string folder = i18n::NormalizeLocale(locale);
  return IsPlainDirName(folder) ? folder : "";
}

// The locale i18n reports for a null context, used when a page is blank in the requested one.
std::string FallbackLocale() { return i18n::LocaleFromContext(nullptr); }

// A JSON object of texts; anything else (null included) reads as nothing.
PublicPageContent ReadContentFile(const std::string& path, bool skip_bom) {
  PublicPageContent out;
  auto data = platform::fs::ReadFile(path);
  if (!data) return out;
  auto parsed = platform::json::Parse(*data, {.skip_bom = skip_bom});
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& member : parsed->members()) {
    // One non-string member discards the whole file, not just that key, so a file gives all its
    // texts or none.
    if (!member.value.is_string()) return {};
    out[member.key] = member.value.AsString();
  }
  return out;
}

PublicPageContent LoadPublicPageLanguageFile(std::string_view locale, std::string_view stem) {
  std::string folder = LocaleFolder(locale);
  std::string_view name = platform::TrimSpace(stem);
  if (folder.empty() || name.empty()) return {};
  // Shipped files are read strictly: a byte-order mark makes one contribute nothing.
  return ReadContentFile(
      i18n::LanguageBaseDir() + "/" + folder + "/public/" + std::string(name) + ".json",
      false);
}

PublicPageContent ReadPublicPageOverlayFile(std::string_view locale, std::string_view stem) {
  // Without this check PublicPageOverlayPath would build "cache/public_pages//<stem>.json" for a
  // locale with no folder.
  if (LocaleFolder(locale).empty()) return {};
  return ReadContentFile(PublicPageOverlayPath(locale, stem), true);
}

// Keys in from replace those in into; keys only in into stay, so shipped extras survive an
// overlay.
void LayOver(PublicPageContent& into, const PublicPageContent& from) {
  for (const auto& [key, value] : from) into[key] = value;
}

// try_emplace adds an empty text only where the key is absent and never overwrites one.
void AddMissingPageKeys(PublicPageContent& content) {
  content.try_emplace(std::string(kPageTitleKey));
  content.try_emplace(std::string(kPageBodyKey));
}

}  // namespace

const std::vector<std::string>& BuiltinPublicPageStems() {
  static const std::vector<std::string> stems = {"help", "terms", "privacy", "contact", "about"};
  return stems;
}

// Built-in stems match only after trimming and with exact case; anything else is left to the
// custom page list.
bool IsPublicPageOverlayStem(std::string_view stem) {
  std::string_view trimmed = platform::TrimSpace(stem);
  for (const std::string& builtin : BuiltinPublicPageStems()) {
    if (trimmed == builtin) return true;
  }
  return IsCustomPublicPageStem(stem);
}

// For example " about " gives "/about"; a stem that names no page gives the site root.
std::string PublicPagePathForStem(std::string_view stem) {
  std::string_view trimmed = platform::TrimSpace(stem);
  for (const std::string& builtin : BuiltinPublicPageStems()) {
    if (trimmed == builtin) return "/" + builtin;
  }
  if (IsPublicPageOverlayStem(stem)) return std::string("/").append(trimmed);
  return "/";
}

std::string PublicPageOverlayPath(std::string_view locale, std::string_view stem) {
  return std::string(kOverlayRoot) + "/" + LocaleFolder(locale) + "/" +
         std::string(platform::TrimSpace(stem)) + ".json";
}

// Tags go first, then handler attributes, then script links, so <a href="javascript:x()"
// onclick="y()"> ends as <a href="#">.
std::string SanitizePublicPageHTML(std::string_view html) {
  std::string out = platform::ToValidUTF8(html);
  out = P().opening_tag.ReplaceAllLiteral(out, "");
  out = P().closing_tag.ReplaceAllLiteral(out, "");
  out = P().handler_attr.ReplaceAllLiteral(out, "");
  out = P().script_url.ReplaceAll(out, "${1}=\"#\"");
  return std::string(platform::TrimSpace(out));
}

// Rejecting a non-page stem first keeps the file readers from ever seeing a stem that names no
// page.
PublicPageContent EffectivePublicPageContent(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return {};
  PublicPageContent content = LoadPublicPageLanguageFile(locale, stem);
  LayOver(content, ReadPublicPageOverlayFile(locale, stem));
  AddMissingPageKeys(content);
  // Either text being non-blank ends the merge; only a page blank in both title and body falls
  // back.
  if (!platform::TrimSpace(content[std::string(kPageTitleKey)]).empty() ||
      !platform::TrimSpace(content[std::string(kPageBodyKey)]).empty()) {
    return content;
  }
  const std::string fallback = FallbackLocale();
  // No second pass when the requested locale already is the fallback, since it would only reread
  // the same two files.
  if (i18n::NormalizeLocale(locale) == fallback) return content;
  // The fallback's shipped text and overlay are laid over the first result, so wherever the
  // fallback has a key it wins; keys only the first locale has remain.
  LayOver(content, LoadPublicPageLanguageFile(fallback, stem));
  LayOver(content, ReadPublicPageOverlayFile(fallback, stem));
  AddMissingPageKeys(content);
  return content;
}

bool PublicPageOverlayConfigured(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem) || LocaleFolder(locale).empty()) return false;
  std::string path = PublicPageOverlayPath(locale, stem);
  return platform::fs::Exists(path) && !platform::fs::IsDir(path);
}

Result<void> SavePublicPageOverlay(std::string_view locale, std::string_view stem,
                                   const PublicPageContent& fields) {
  if (!IsPublicPageOverlayStem(stem)) return Error("invalid public page stem");
  if (LocaleFolder(locale).empty()) return Error("invalid language folder");

  // A missing field reads as empty, so saving without a title stores an empty title.
  auto submitted = [&](std::string_view key) {
    auto it = fields.find(std::string(key));
    return it == fields.end() ? std::string() : std::string(platform::TrimSpace(it->second));
  };
  std::string title = submitted(kPageTitleKey);
  // Counted in characters after trimming, so a 120-character title in a multibyte script may be
  // far more than 120 bytes.
  if (platform::RuneCount(title) > kPublicPageTitleMaxChars) return Error("title too long");
  std::string body = SanitizePublicPageHTML(submitted(kPageBodyKey));
  // Measured after sanitising, so removed tags do not count toward the byte limit.
  if (body.size() > kPublicPageBodyMaxBytes) return Error("body too long");

  const std::string path = PublicPageOverlayPath(locale, stem);
  if (auto r = platform::fs::MkdirAll(platform::fs::Dir(path), 0755); !r) return r;
  platform::json::Value record = platform::json::Value::Object();
  record.Set(kPageBodyKey, body).Set(kPageTitleKey, title);
  return platform::fs::WriteFile(path, platform::json::EncodeIndent(record), 0644);
}

Result<void> DeletePublicPageOverlay(std::string_view locale, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return Error("invalid public page stem");
  // A locale with no folder cannot have an overlay, so nothing is removed and success is returned.
  if (LocaleFolder(locale).empty()) return platform::Ok();
  return platform::fs::RemoveIfExists(PublicPageOverlayPath(locale, stem));
}

}  // namespace vorkel::site
