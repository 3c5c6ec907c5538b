#include "platform/html/entities.h"

#include <algorithm>
#include <cstring>

#include "platform/base/text.h"
#include "platform/html/entities_internal.h"

namespace vorkel::platform::html {

namespace detail {

const HTMLEntity* FindHTMLEntity(const char* name, size_t len) {
  std::string_view key(name, len);
  const HTMLEntity* end = kHTMLEntities + kHTMLEntityCount;
  const HTMLEntity* it = std::lower_bound(
      kHTMLEntities, end, key,
      [](const HTMLEntity& e, std::string_view k) { return std::string_view(e.name) < k; });
  if (it == end || std::string_view(it->name) != key) return nullptr;
  return it;
}

}  // namespace detail

namespace {

// The longest legacy name that may stand without its ";".
constexpr size_t kLongestEntityWithoutSemicolon = 6;

// What browsers show for the C1 control references 0x80..0x9F: the Windows-1252 characters.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The value of digit `c` in base 10 or 16, or -1.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the numeric reference at the start of `s` ("&#..."). Returns the bytes used, or
// 0 when it is no reference (the "&" then stands for itself).
size_t DecodeNumeric(std::string_view s, std::string* out) {
  if (s.size() <= 3) return 0;  // at least "&#" and one more character
  size_t i = 2;
  bool hex = false;
  if (s[i] == 'x' || s[i] == 'X') {
    hex = true;
    ++i;
  }
  // Saturates past the last code point, so a long run of digits cannot wrap around.
  char32_t x = 0;
  while (i < s.size()) {
    char c = s[i++];
    int digit = DigitValue(c, hex);
    if (digit >= 0) {
      x = std::min<char32_t>(x * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
      continue;
    }
    if (c != ';') --i;
    break;
  }
  if (i <= 3) return 0;  // no digit
  if (x >= 0x80 && x <= 0x9F) {
    x = kWindows1252[x - 0x80];
  } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
    x = kReplacementChar;
  }
  AppendRune(out, x);
  return i;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the named reference at the start of `s` ("&name"). Returns the bytes used; an
// unknown name is copied as it is (the bytes used then include it). In an attribute a
// legacy name without ";" is only decoded when neither a letter, a digit nor "=" follows.
size_t DecodeNamed(std::string_view s, std::string* out, bool attribute) {
  size_t i = 1;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  std::string_view name = s.substr(1, i - 1);
  auto emit = [out](const detail::HTMLEntity* e) {
    AppendRune(out, e->first);
    if (e->second != 0) AppendRune(out, e->second);
  };
  if (!name.empty()) {
    const auto* e = detail::FindHTMLEntity(name.data(), name.size());
    if (e != nullptr && !(attribute && name.back() != ';' && i < s.size() && s[i] == '=')) {
      emit(e);
      return i;
    }
    // A shorter legacy prefix is always followed by a letter or digit.
    const size_t max_len =
        attribute ? 0 : std::min(name.size() - 1, kLongestEntityWithoutSemicolon);
    for (size_t j = max_len; j > 1; --j) {
      if (const auto* e = detail::FindHTMLEntity(name.data(), j)) {
        emit(e);
        return j + 1;
      }
    }
  }
  out->append(s.substr(0, i));
  return i;
}

std::string Unescape(std::string_view s, bool attribute) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  s.remove_prefix(amp);
  while (!s.empty()) {
    if (s[0] != '&') {
      size_t next = s.find('&');
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(0, next));
      s.remove_prefix(next);
      continue;
    }
    size_t used = 0;
    if (s.size() > 1 && s[1] == '#') {
      used = DecodeNumeric(s, &out);
    } else if (s.size() > 1) {
      used = DecodeNamed(s, &out, attribute);
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    s.remove_prefix(used);
  }
  return out;
}

}  // namespace

std::string UnescapeHTML(std::string_view s) { return Unescape(s, false); }

std::string UnescapeHTMLAttribute(std::string_view s) { return Unescape(s, true); }

}  // namespace vorkel::platform::html
