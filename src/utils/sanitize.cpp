/*
 * Turns arbitrary input into plain text. Invalid UTF-8 bytes become U+FFFD, surrounding Unicode
 * white space is trimmed, script elements are cut out together with their contents, every
 * remaining "<...>" span is removed, and the result is trimmed again. Tag matching folds only
 * ASCII letters, so "<SCRIPT" is found just like "<script".
 */
#include "utils/sanitize.h"

#include <cstddef>

namespace vorkel::utils {
namespace {

// Stand-in for the platform text helpers until they land: Go's UTF-8 decoding rules,
// Unicode white space, ASCII lower-casing.
namespace text {

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < n) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *size = n;
  return r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!IsSpace(DecodeRune(s.substr(i), &n))) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

// Only a byte that fails to decode is replaced. A genuine U+FFFD in the input decodes with size 3
// and is copied unchanged. Example: "a\xFFb" becomes "a", then EF BF BD, then "b".
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    if (DecodeRune(s.substr(i), &n) == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
  }
  return out;
}

}  // namespace text

// `lower_needle` must already be lower case, since only the haystack is folded. Returns the first
// match index at or after `from`, or npos.
size_t FindFolded(std::string_view s, std::string_view lower_needle, size_t from) {
  for (size_t i = from; i + lower_needle.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < lower_needle.size()) {
      char c = s[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_needle[j]) break;
      ++j;
    }
    if (j == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

// Removes each "(?is)<script[^>]*>.*?</script>" match, leftmost first. When an opening
// tag lacks its ">" or its closing tag, no later one can have them either.
std::string RemoveScriptElements(std::string_view s) {
  constexpr std::string_view kOpen = "<script";
  constexpr std::string_view kClose = "</script>";
  std::string out;
  size_t kept = 0;
  for (;;) {
    size_t open = FindFolded(s, kOpen, kept);
    if (open == std::string_view::npos) break;
    size_t gt = s.find('>', open + kOpen.size());
    if (gt == std::string_view::npos) break;
    // The close tag is searched from after the ">", so the first "</script>" ends the element, as
    // in the lazy ".*?". Example: "a<script>x</script>b</script>" leaves "ab</script>", which
    // RemoveTags then reduces to "ab".
    size_t close = FindFolded(s, kClose, gt + 1);
    if (close == std::string_view::npos) break;
    out.append(s.substr(kept, open - kept));
    kept = close + kClose.size();
  }
  out.append(s.substr(kept));
  return out;
}

// Removes each "<[^>]*>" match: every "<" up to the next ">".
std::string RemoveTags(std::string_view s) {
  std::string out;
  size_t kept = 0;
  for (;;) {
    size_t lt = s.find('<', kept);
    if (lt == std::string_view::npos) break;
    // A "<" with no later ">" is kept along with the rest of the text. Example: "a<b>c<d" gives
    // "ac<d".
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    out.append(s.substr(kept, lt - kept));
    kept = gt + 1;
  }
  out.append(s.substr(kept));
  return out;
}

}  // namespace

std::string SanitizePlainText(std::string_view input) {
  // Made valid first so that a stray byte can never hide a tag from the patterns.
  std::string valid = text::ToValidUTF8(input);
  std::string_view trimmed = text::TrimSpace(valid);
  // Empty or all-space input returns here, before any of the removals run.
  if (trimmed.empty()) return std::string();
  std::string stripped = RemoveTags(RemoveScriptElements(trimmed));
  // Trimmed again because removing tags can expose spaces at the ends. Example: "  <b> Hi</b>" is
  // " Hi" before this step and "Hi" after it.
  return std::string(text::TrimSpace(stripped));
}

}  // namespace vorkel::utils
