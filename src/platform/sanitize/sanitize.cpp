#include "platform/sanitize/sanitize.h"

#include "platform/base/text.h"
#include "platform/regex/regex.h"

namespace vorkel::platform::sanitize {
namespace {

// Compiled once; the wrapper runs them over valid UTF-8.
const platform::regex::Regexp& ScriptElementPattern() {
  static const auto kPattern =
      platform::regex::Regexp::MustCompile("(?is)<script[^>]*>.*?</script>");
  return kPattern;
}

const platform::regex::Regexp& TagPattern() {
  static const auto kPattern = platform::regex::Regexp::MustCompile("(?i)<[^>]*>");
  return kPattern;
}

}  // namespace

std::string SanitizePlainText(std::string_view input) {
  // Made valid first so that a stray byte can never hide a tag from the patterns.
  std::string valid = platform::ToValidUTF8(input);
  std::string_view trimmed = platform::TrimSpace(valid);
  if (trimmed.empty()) return std::string();
  std::string stripped = ScriptElementPattern().ReplaceAllLiteral(trimmed, "");
  stripped = TagPattern().ReplaceAllLiteral(stripped, "");
  return std::string(platform::TrimSpace(stripped));
}

}  // namespace vorkel::platform::sanitize
