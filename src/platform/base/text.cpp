/*
 * Byte-level UTF-8 helpers and simple Unicode case handling over std::string_view. DecodeRune
 * underlies most of them. It reports an invalid or truncated sequence as kReplacementChar with
 * size 1, and callers tell that apart from a real encoded U+FFFD, which has size 3, by the size.
 * Lowering and folding search small tables of code point ranges and pairs linearly, with an ASCII
 * fast path. Space trimming, rune cutting and empty-separator splitting step by whole code points.
 */
#include "platform/base/text.h"

#include <cstdint>

namespace vorkel::platform {
namespace {

// Lets ToLower skip decoding for pure ASCII input.
bool IsAllASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Ranges where upper and lower case alternate: even code point upper, odd lower (or the
// reverse when `odd_upper`).
struct PairRange {
  char32_t first, last;
  bool odd_upper;
};
// Example: 0x0100 is even in a range with odd_upper false, so it lowers to 0x0101, while 0x0101
// stays as it is.
constexpr PairRange kPairRanges[] = {
    {0x0100, 0x012F, false}, {0x0132, 0x0137, false}, {0x0139, 0x0148, true},
    {0x014A, 0x0177, false}, {0x0179, 0x017E, true},  {0x01DE, 0x01EF, false},
    {0x01F8, 0x021F, false}, {0x0222, 0x0233, false}, {0x0246, 0x024F, false},
    {0x03D8, 0x03EF, false}, {0x0460, 0x0481, false}, {0x048A, 0x04BF, false},
    {0x04C1, 0x04CE, true},  {0x04D0, 0x052F, false}, {0x1E00, 0x1E95, false},
    {0x1EA0, 0x1EFF, false},
};

// Ranges shifted by a constant.
struct ShiftRange {
  char32_t first, last;
  int32_t delta;
};
// Lowering adds delta: 0x00C0 becomes 0x00E0; negative deltas shift downward.
constexpr ShiftRange kShiftRanges[] = {
    {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32}, {0x0388, 0x038A, 37},   {0x038E, 0x038F, 63},
    {0x0391, 0x03A1, 32}, {0x03A3, 0x03AB, 32}, {0x03FD, 0x03FF, -130}, {0x0400, 0x040F, 80},
    {0x0410, 0x042F, 32}, {0x0531, 0x0556, 48}, {0x10A0, 0x10C5, 7264}, {0x1F08, 0x1F0F, -8},
    {0x1F18, 0x1F1D, -8}, {0x1F28, 0x1F2F, -8}, {0x1F38, 0x1F3F, -8},   {0x1F48, 0x1F4D, -8},
    {0x1F68, 0x1F6F, -8}, {0x2160, 0x216F, 16}, {0x24B6, 0x24CF, 26},   {0xFF21, 0xFF3A, 32},
};

struct Single {
  char32_t upper, lower;
};
// Upper-to-lower pairs that fit neither kind of range; several upper forms may share one lower, as
// 0x01C4 and 0x01C5 both give 0x01C6.
constexpr Single kSingles[] = {
    {0x0130, 0x0069}, {0x0178, 0x00FF}, {0x0181, 0x0253}, {0x0186, 0x0254}, {0x0189, 0x0256},
    {0x018A, 0x0257}, {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0193, 0x0260}, {0x0194, 0x0263},
    {0x0196, 0x0269}, {0x0197, 0x0268}, {0x019C, 0x026F}, {0x019D, 0x0272}, {0x019F, 0x0275},
    {0x01A9, 0x0283}, {0x01AE, 0x0288}, {0x01B1, 0x028A}, {0x01B2, 0x028B}, {0x01B7, 0x0292},
    {0x01C4, 0x01C6}, {0x01C5, 0x01C6}, {0x01C7, 0x01C9}, {0x01C8, 0x01C9}, {0x01CA, 0x01CC},
    {0x01CB, 0x01CC}, {0x01F1, 0x01F3}, {0x01F2, 0x01F3}, {0x0370, 0x0371}, {0x0372, 0x0373},
    {0x0376, 0x0377}, {0x037F, 0x03F3}, {0x0386, 0x03AC}, {0x038C, 0x03CC}, {0x03CF, 0x03D7},
    {0x03F4, 0x03B8}, {0x03F7, 0x03F8}, {0x03F9, 0x03F2}, {0x03FA, 0x03FB}, {0x04C0, 0x04CF},
    {0x1E9E, 0x00DF}, {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},
};

// Characters that fold onto a lower-case letter without being upper case themselves.
constexpr Single kExtraFolds[] = {
    {0x017F, 0x0073}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8},
    {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1},
    {0x03F5, 0x03B5}, {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9},
};

// Extra folds are checked before ToLowerRune, so 0x017F compares equal to 0x0073 under EqualFold.
char32_t FoldRune(char32_t r) {
  // Dotted capital I lowers to "i" but does not fold with it.
  if (r == 0x0130) return r;
  for (const Single& s : kExtraFolds) {
    if (s.upper == r) return s.lower;
  }
  return ToLowerRune(r);
}

}  // namespace

// s must not be empty. Invalid lead bytes, truncated sequences and bad continuation bytes all
// return kReplacementChar with size 1, so callers step one byte.
char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  *size = 1;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t r;
  // Narrowing the first continuation byte's range rejects overlong forms after 0xE0 and 0xF0,
  // surrogates after 0xED, and code points above 0x10FFFF after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacementChar;
  }
  if (s.size() < need + 1) return kReplacementChar;
  for (size_t i = 1; i <= need; ++i) {
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return kReplacementChar;
    r = (r << 6) | (c & 0x3F);
  }
  *size = need + 1;
  return r;
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past 0x10FFFF are written as the replacement character, so the appended
  // bytes are always well-formed UTF-8.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    // Size 1 together with kReplacementChar marks an invalid byte; an encoded U+FFFD in the input
    // has size 3 and counts as valid.
    if (DecodeRune(s.substr(i), &n) == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), &n);
    // Each invalid byte becomes its own replacement character, so two stray bytes give two.
    if (r == kReplacementChar && n == 1) {
      AppendRune(&out, kReplacementChar);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Invalid bytes count one each.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s.substr(i), &n);
    i += n;
  }
  return count;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n;
    char32_t r = DecodeRune(s, &n);
    if (!IsSpace(r) || (r == kReplacementChar && n == 1)) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last character: at most 3 continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n;
    char32_t r = DecodeRune(s.substr(start), &n);
    if (start + n != s.size()) {
      // The tail is not one whole character: its last byte is invalid on its own.
      break;
    }
    // Example: a trailing C2 A0 steps back one byte, decodes to 0xA0 with size 2, and is removed
    // as space.
    if (!IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

// Trims single bytes found in cutset, so a multi-byte character in cutset strips matching bytes
// one by one at the edge.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// Keeps the first n code points, each invalid byte counting as one; an n past the end returns all
// of s.
std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t size;
    DecodeRune(s.substr(i), &size);
    i += size;
  }
  return s.substr(0, i);
}

// Longest prefix of at most n bytes that does not split a character: "aé" is three bytes, and n =
// 2 gives "a".
std::string_view CutBytesAtBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = 0;
  while (i < n) {
    size_t size;
    DecodeRune(s.substr(i), &size);
    if (i + size > n) break;
    i += size;
  }
  return s.substr(0, i);
}

// Searches shift ranges, then pairs, then singles; the first match wins, and code points in none
// of them stay as they are.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  for (const ShiftRange& g : kShiftRanges) {
    if (r >= g.first && r <= g.last)
      return static_cast<char32_t>(static_cast<int32_t>(r) + g.delta);
  }
  for (const PairRange& p : kPairRanges) {
    if (r >= p.first && r <= p.last) {
      bool odd = (r & 1) != 0;
      // A code point is upper when its parity equals odd_upper, and then lowers to the next code
      // point.
      return odd == p.odd_upper ? r + 1 : r;
    }
  }
  for (const Single& s : kSingles) {
    if (s.upper == r) return s.lower;
  }
  return r;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  if (IsAllASCII(s)) return ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), &n);
    // Invalid bytes are copied unchanged rather than replaced, so ToLower keeps the input's bytes
    // wherever it cannot decode.
    if (r == kReplacementChar && n == 1) {
      out.push_back(s[i]);
    } else {
      AppendRune(&out, ToLowerRune(r));
    }
    i += n;
  }
  return out;
}

// Compares code point by code point: equal runes, or runes equal after FoldRune, match. Both
// strings must run out together, so "ab" and "a" differ.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na, nb;
    char32_t ra = DecodeRune(a.substr(i), &na);
    char32_t rb = DecodeRune(b.substr(j), &nb);
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a prefix longer than s compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// An empty sep splits into code points, with invalid bytes alone, and gives no pieces for an empty
// s. Otherwise there is always one more piece than there are matches: Split("a,,b", ",") gives
// "a", "", "b", and an empty s gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n;
      DecodeRune(s.substr(i), &n);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Replaces non-overlapping matches left to right: "aaa" with "aa" replaced by "x" gives "xa". An
// empty from returns s unchanged.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Escapes &, ', <, > and "; every other byte passes through unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vorkel::platform
