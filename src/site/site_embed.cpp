/*
 * Validates the administrator's head and footer snippets, stores the pair in one JSON file and
 * serves the last saved or loaded pair from memory. SaveSiteEmbed sanitises both texts before
 * taking the save lock, then creates the directory, replaces the file and publishes the new pair
 * under the site-embed lock, so memory changes only after the write succeeds. LoadSiteEmbedCache
 * publishes what the file holds without sanitising it again, and GetSiteEmbed copies both strings
 * under a shared lock. The head snippet is rebuilt from its accepted tags; the footer is returned
 * as entered once its markup passes the checks.
 */
#include "site/site_embed.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/regex/regex.h"
#include "site/stored_file.h"

namespace vorkel::site {
namespace {

using platform::Error;
using platform::Result;
using platform::regex::Regexp;

// The directory SaveSiteEmbed creates; it must stay the parent of kSiteEmbedPath.
constexpr const char* kSiteEmbedDir = "cache";
constexpr const char* kSiteEmbedPath = "./cache/site_embed.json";

struct Patterns {
  // Matches opening and closing forms with optional spaces after < and /, so "</ body" is caught
  // as well.
  Regexp forbidden_tag = Regexp::MustCompile(
      R"((?is)<\s*/?\s*(html|head|body|iframe|object|embed|applet|form|base|svg|math)\b)");
  // Needs no tag around it, so even plain text such as "onion=1" outside any tag is rejected.
  Regexp event_attr = Regexp::MustCompile(R"((?i)\bon[a-z]+\s*=)");
  Regexp script_protocol = Regexp::MustCompile(R"((?i)(javascript|vbscript)\s*:)");
  Regexp html_data_url = Regexp::MustCompile(R"((?i)data\s*:\s*text/html)");
  // Any <...> run; FindAll yields each tag in turn, and a comment with no inner > comes out as a
  // single tag.
  Regexp tag = Regexp::MustCompile(R"((?is)<[^>]+>)");
  Regexp comment = Regexp::MustCompile(R"((?s)<!--.*?-->)");
  // Anchored with ^ because it is applied to one trimmed tag at a time.
  Regexp head_tag = Regexp::MustCompile(R"((?is)^<\s*(meta|link)\b)");
  Regexp resource_url = Regexp::MustCompile(R"((?i)\b(?:src|href)\s*=\s*["']([^"']+)["'])");
  // The lazy .*? stops at the first </script>, so two script elements are emptied separately;
  // groups 1 and 3 keep the tags themselves.
  Regexp script_element = Regexp::MustCompile(R"((?is)(<script\b[^>]*>)(.*?)(</script>))");
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

struct State {
  // Serialises saves, held from the directory creation until memory is replaced. Taken
  // before mu.
  std::mutex save_mu;
  // The site-embed lock. Guards the pair below; never held during file access.
  std::shared_mutex mu;
  // The published head snippet; Publish replaces it only together with footer.
  std::string meta;
  std::string footer;
};

State& S() {
  static State state;
  return state;
}

// Force initialisation when the module loads, so a bad pattern shows at start-up.
[[maybe_unused]] const Patterns& kInitPatterns = P();

Result<void> ValidateCustomHTMLResourceURLs(std::string_view text) {
  for (const auto& groups : P().resource_url.FindAllSubmatch(text)) {
    std::string_view value = platform::TrimSpace(groups[1]);
    if (value.empty() || value.front() == '#') continue;
    std::string lower = platform::ToLower(value);
    if (platform::HasPrefix(lower, "http://") || platform::HasPrefix(lower, "https://") ||
        platform::HasPrefix(lower, "/")) {
      continue;
    }
    return Error("resource URLs must use http(s), //, or site-relative paths");
  }
  return platform::Ok();
}

// The checks run in this order and the first failing one decides the message; resource URLs are
// checked last.
Result<void> ValidateCustomHTMLMarkup(std::string_view text) {
  if (P().forbidden_tag.PartialMatch(text)) return Error("forbidden HTML tags are not allowed");
  if (P().event_attr.PartialMatch(text)) return Error("inline event attributes are not allowed");
  if (P().script_protocol.PartialMatch(text)) {
    return Error("javascript:/vbscript: protocols are not allowed");
  }
  if (P().html_data_url.PartialMatch(text)) return Error("data:text/html is not allowed");
  return ValidateCustomHTMLResourceURLs(text);
}

// The size is in bytes of the trimmed text, and a NUL byte anywhere is refused before any markup
// check.
Result<void> ValidateCustomHTMLCommon(std::string_view text, size_t max) {
  if (text.size() > max) {
    return platform::Errorf("content exceeds max length (%d characters)", max);
  }
  if (text.find('\0') != std::string_view::npos) {
    return Error("illegal control characters are not allowed");
  }
  return ValidateCustomHTMLMarkup(text);
}

// Empties complete script elements so that their code is not mistaken for markup.
std::string StripScriptTagBodies(std::string_view text) {
  return P().script_element.ReplaceAll(text, "${1}${3}");
}

// Only ENOENT counts as missing, so a permission or I/O error on the path is still reported by
// LoadSiteEmbedCache.
bool FileIsMissing(const char* path) {
  struct stat st;
  return ::stat(path, &st) != 0 && errno == ENOENT;
}

// Both fields change under one exclusive lock, so GetSiteEmbed never returns a new head with an
// old footer.
void Publish(std::string meta, std::string footer) {
  std::unique_lock lock(S().mu);
  S().meta = std::move(meta);
  S().footer = std::move(footer);
}

}  // namespace

Result<std::string> SanitizeCustomMetaHTML(std::string_view text) {
  // The patterns must see valid UTF-8, or a stray byte inside a tag would hide it.
  const std::string valid = platform::ToValidUTF8(text);
  std::string_view trimmed = platform::TrimSpace(valid);
  // Blank input is valid and clears the head snippet.
  if (trimmed.empty()) return std::string();
  if (auto r = ValidateCustomHTMLCommon(trimmed, kCustomMetaMaxBytes); !r) return r.error();

  std::vector<std::string> kept;
  for (const std::string& match : P().tag.FindAll(trimmed)) {
    std::string_view tag = platform::TrimSpace(match);
    // Each tag must be a meta or link tag or start a comment; the first other tag ends the whole
    // sanitise.
    if (!P().head_tag.PartialMatch(tag) && !platform::HasPrefix(tag, "<!--")) {
      return Error("only <meta>, <link> tags and HTML comments are allowed in head meta HTML");
    }
    kept.emplace_back(tag);
  }
  // What remains after removing tags and then comments must be blank, so text between tags is
  // refused rather than dropped. For example "<meta a> <link b>" passes and returns "<meta
  // a>\n<link b>".
  std::string rest = P().tag.ReplaceAllLiteral(trimmed, "");
  rest = P().comment.ReplaceAllLiteral(rest, "");
  if (!platform::TrimSpace(rest).empty()) {
    return Error("head meta HTML must contain only meta/link tags and comments");
  }
  return platform::Join(kept, "\n");
}

Result<std::string> SanitizeCustomFooterHTML(std::string_view text) {
  const std::string valid = platform::ToValidUTF8(text);
  std::string_view trimmed = platform::TrimSpace(valid);
  if (trimmed.empty()) return std::string();
  // The footer does not use ValidateCustomHTMLCommon because its markup checks must see the
  // script-stripped text, while the size and NUL checks see the full text.
  if (trimmed.size() > kCustomFooterMaxBytes) {
    return platform::Errorf("content exceeds max length (%d characters)", kCustomFooterMaxBytes);
  }
  if (trimmed.find('\0') != std::string_view::npos) {
    return Error("illegal control characters are not allowed");
  }
  if (auto r = ValidateCustomHTMLMarkup(StripScriptTagBodies(trimmed)); !r) return r.error();
  // The returned text keeps the script bodies validation skipped: "<script>if(a<b)x()</script>" is
  // checked as "<script></script>" but returned in full.
  return std::string(trimmed);
}

namespace {

// Each chained step runs only if the previous one succeeded, and the first failure's error is
// returned; the strings are read only from an object root.
Result<SiteEmbedSettings> DecodeSiteEmbedFile(std::string_view data) {
  SiteEmbedSettings settings;
  auto parsed = platform::json::Parse(data);
  if (!parsed) return parsed.error();
  Result<void> r = platform::json::ExpectObject(*parsed, "config.SiteEmbedSettings");
  if (r) r = platform::json::GetString(*parsed, "custom_meta_html", &settings.CustomMetaHTML);
  if (r) r = platform::json::GetString(*parsed, "custom_footer_html", &settings.CustomFooterHTML);
  if (!r) return r.error();
  return settings;
}

}  // namespace

Result<void> LoadSiteEmbedCache() {
  auto data = platform::fs::ReadFile(kSiteEmbedPath);
  if (!data) {
    // Only a missing file resets memory to empty snippets; any other read failure leaves memory
    // untouched.
    if (FileIsMissing(kSiteEmbedPath)) {
      Publish("", "");
      return platform::Ok();
    }
    return platform::Wrap("read site embed cache: %w", data.error());
  }
  auto settings = DecodeSiteEmbedFile(*data);
  if (!settings) return platform::Wrap("parse site embed cache: %w", settings.error());
  Publish(std::move(settings->CustomMetaHTML), std::move(settings->CustomFooterHTML));
  return platform::Ok();
}

std::pair<std::string, std::string> GetSiteEmbed() {
  std::shared_lock lock(S().mu);
  // Copies under the shared lock, so callers keep no reference into the shared state.
  return {S().meta, S().footer};
}

Result<void> SaveSiteEmbed(std::string_view meta, std::string_view footer) {
  // Both sanitisers run before the save lock, so a rejected text neither waits for nor blocks
  // another save.
  auto clean_meta = SanitizeCustomMetaHTML(meta);
  if (!clean_meta) return platform::Wrap("meta HTML validation failed: %w", clean_meta.error());
  auto clean_footer = SanitizeCustomFooterHTML(footer);
  if (!clean_footer) {
    return platform::Wrap("footer HTML validation failed: %w", clean_footer.error());
  }

  // Held through the file replacement and Publish, so concurrent saves publish in the same order
  // they wrote the file.
  std::scoped_lock save(S().save_mu);
  if (auto r = platform::fs::MkdirAll(kSiteEmbedDir, 0755); !r) {
    return platform::Wrap("create cache dir: %w", r.error());
  }
  platform::json::Value record = platform::json::Value::Object();
  record.Set("custom_meta_html", *clean_meta).Set("custom_footer_html", *clean_footer);
  std::string bytes = platform::json::EncodeIndent(record) + "\n";
  // The check given to ReplaceStoredFile accepts only bytes that DecodeSiteEmbedFile reads back.
  if (auto r = ReplaceStoredFile(kSiteEmbedPath, bytes,
                                 [](std::string_view d) { return DecodeSiteEmbedFile(d).ok(); });
      !r) {
    return platform::Wrap("write site embed cache: %w", r.error());
  }
  Publish(std::move(*clean_meta), std::move(*clean_footer));
  return platform::Ok();
}

}  // namespace vorkel::site
