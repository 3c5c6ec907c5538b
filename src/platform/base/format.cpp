/*
 * Implements the Go-style formatter. SprintfList scans the format, parses flags, width, precision
 * and a one-code-point verb into a Spec, takes the next FmtArg and hands both to FormatOne.
 * FormatOne dispatches on the argument's kind and verb and widens the body with Pad. Wrong verbs
 * and missing, extra or nil arguments become %! markers instead of failing. FormatHasWrapVerb lets
 * Errorf decide whether an Error argument becomes the cause.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/error.h"

namespace vorkel::platform {

// Keeps a view of the message and a pointer to the Error itself, so both are valid only while `e`
// lives; Errorf reads the pointer back to attach the cause.
FmtArg::FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) { s_ = e.message(); }

namespace {

struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Names printed by %T and inside the %! markers, spelled as Go prints them.
const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kDouble: return "float64";
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kError: return "*errors.errorString";
    case FmtArg::Kind::kNil: return "<nil>";
    case FmtArg::Kind::kNone: break;
  }
  return "?";
}

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // On any invalid or truncated sequence len stays 1, so callers skip exactly one byte.
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  int n = 0;
  int32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
  else return -1;
  if (i + n >= s.size()) return -1;
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three-byte forms, code points past 0x10FFFF and surrogates; overlong two-byte
  // forms never get here because lead bytes 0xC0 and 0xC1 are refused above.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return -1;
  }
  *len = n + 1;
  return cp;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pads to width: spaces on the right with '-'; with '0', zeros after any sign, but only for
// numeric bodies; otherwise spaces on the left.
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) return body;
  size_t n = static_cast<size_t>(sp.width) - body.size();
  if (sp.minus) return body + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign: width 6 on "-42" gives "-00042".
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, std::string(n, '0'));
    return body;
  }
  return std::string(n, ' ') + body;
}

// Builds digits by prepending each remainder, then applies precision as a minimum digit count,
// then the '#' prefix, then the sign, so %#.4x of 255 is "0x00ff".
std::string IntBody(bool negative, uint64_t mag, char verb, const Spec& sp) {
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  if (mag == 0) digits = "0";
  while (mag > 0) {
    int d = static_cast<int>(mag % base);
    digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10));
    mag /= base;
  }
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, std::string(sp.prec - digits.size(), '0'));
  }
  if (sp.sharp) {
    if (base == 16) digits = (upper ? "0X" : "0x") + digits;
    if (base == 8) digits = "0" + digits;
  }
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// Shortest round-trip digits of |v| and its decimal exponent: v = 0.d1d2... * 10^dp.
void ShortestDigits(double v, std::string* digits, int* dp) {
  char buf[64];
  // std::to_chars with scientific format and no precision writes the shortest digits that read
  // back to the same double, e.g. "1.2e-04" for 0.00012.
  auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(v), std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  // The exponent follows the 'e'. The mantissa has one digit before its point, which is why dp is
  // the exponent plus one: 0.00012 gives digits "12" and dp -3.
  int exp = std::atoi(s.c_str() + e + 1);
  digits->clear();
  for (char c : mant) {
    if (c != '.') *digits += c;
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// At least two exponent digits, always with a sign: -4 gives "e-04", 123 gives "e+123".
std::string ExpSuffix(int exp, char e) {
  std::string out(1, e);
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// NaN and infinities ignore precision. Finite values print the magnitude and prepend the sign, so
// the sign logic is the same for every verb.
std::string FloatBody(double v, char verb, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string sign = std::signbit(v) ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (std::signbit(v) && v == 0) sign = "-";
  char buf[512];
  double a = std::fabs(v);
  switch (verb) {
    case 'f':
    case 'F': {
      int p = sp.prec < 0 ? 6 : sp.prec;
      std::snprintf(buf, sizeof(buf), "%.*f", p, a);
      return sign + buf;
    }
    case 'e':
    case 'E': {
      int p = sp.prec < 0 ? 6 : sp.prec;
      std::snprintf(buf, sizeof(buf), verb == 'e' ? "%.*e" : "%.*E", p, a);
      return sign + buf;
    }
    default: {  // 'g', 'G', 'v'
      // An explicit precision goes through printf's %g, with precision 0 taken as 1; without one,
      // FormatFloatV gives the shortest digits.
      if (sp.prec >= 0) {
        std::snprintf(buf, sizeof(buf), verb == 'G' ? "%.*G" : "%.*g", sp.prec == 0 ? 1 : sp.prec, a);
        return sign + buf;
      }
      std::string out = FormatFloatV(a);
      if (verb == 'G') {
        for (char& c : out) if (c == 'e') c = 'E';
      }
      return sign + out;
    }
  }
}

// Renders a verb that does not fit the argument as %!verb(type=value), e.g. %!d(string=abc).
// Strings and errors appear raw and numbers in their %v form.
std::string BadVerb(char verb, const FmtArg& a) {
  std::string out = "%!";
  out += verb;
  out += '(';
  out += TypeName(a);
  out += '=';
  switch (a.kind()) {
    case FmtArg::Kind::kBool: out += a.b() ? "true" : "false"; break;
    case FmtArg::Kind::kInt: out += std::to_string(a.i()); break;
    case FmtArg::Kind::kUint: out += std::to_string(a.u()); break;
    case FmtArg::Kind::kDouble: out += FormatFloatV(a.d()); break;
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError: out += a.s(); break;
    default: break;
  }
  out += ')';
  return out;
}

// Dispatches on argument kind, then on verb. %T works for every kind, and every other mismatch
// falls to BadVerb.
std::string FormatOne(char verb, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  if (verb == 'T') return Pad(TypeName(a), sp, false);
  if (a.kind() == K::kNil) {
    // A nil argument prints "<nil>" under %v and %s, and a %! marker under any other verb.
    return Pad(verb == 'v' || verb == 's' ? "<nil>" : std::string("%!") + verb + "(<nil>)", sp, false);
  }
  switch (a.kind()) {
    case K::kBool:
      if (verb == 'v' || verb == 't') return Pad(a.b() ? "true" : "false", sp, false);
      return BadVerb(verb, a);
    case K::kInt:
    case K::kUint: {
      bool neg = a.kind() == K::kInt && a.i() < 0;
      // Negates as -(i + 1) + 1 in unsigned arithmetic, so the most negative int64 gets its
      // magnitude 9223372036854775808 without signed overflow.
      uint64_t mag = a.kind() == K::kUint ? a.u()
                     : neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1
                           : static_cast<uint64_t>(a.i());
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': {
          Spec s2 = sp;
          // With a precision the zero flag is dropped for padding, so %08.3d of 5 gives five
          // spaces and "005".
          if (sp.prec >= 0) s2.zero = false;
          return Pad(IntBody(neg, mag, verb == 'v' ? 'd' : verb, sp), s2, true);
        }
        case 'c': {
          std::string out;
          AppendUTF8(out, mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag));
          return Pad(out, sp, false);
        }
        case 'q': {
          std::string out = "'";
          AppendUTF8(out, mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag));
          return Pad(out + "'", sp, false);
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        case 's':
        default:
          return BadVerb(verb, a);
      }
    }
    case K::kDouble:
      switch (verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          return Pad(FloatBody(a.d(), verb, sp), sp, true);
        default:
          return BadVerb(verb, a);
      }
    case K::kString:
    case K::kError: {
      std::string_view s = a.s();
      switch (verb) {
        case 'v': case 's': case 'w': {
          std::string out(s);
          if (sp.prec >= 0) {
            // Precision counts runes.
            size_t i = 0;
            int runes = 0;
            // An invalid byte counts as one rune because DecodeRune then reports length 1; %.2s of
            // "héllo" keeps "hé", which is three bytes.
            while (i < out.size() && runes < sp.prec) {
              size_t len;
              DecodeRune(out, i, &len);
              i += len;
              ++runes;
            }
            out.resize(i);
          }
          return Pad(out, sp, false);
        }
        case 'q':
          return Pad(QuoteGo(s), sp, false);
        // Two hex digits per byte of the text: "hi" gives "6869".
        case 'x': case 'X': {
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* h = verb == 'x' ? lo : up;
          std::string out;
          for (unsigned char c : s) {
            out += h[c >> 4];
            out += h[c & 15];
          }
          return Pad(out, sp, false);
        }
        default:
          return BadVerb(verb, a);
      }
    }
    default:
      return "";
  }
}

}  // namespace

// Uses exponent form when the decimal exponent is below -4 or at least 6; otherwise places the
// point within the shortest digits, padding with zeros.
std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  std::string d;
  int dp;
  ShortestDigits(v, &d, &dp);
  int exp = dp - 1;
  // 1234567 has digits "1234567" and dp 7, so exponent 6, and prints "1.234567e+06". 100 has
  // digits "1" and dp 3, and prints "100".
  if (exp < -4 || exp >= 6) {
    std::string out = sign + d.substr(0, 1);
    if (d.size() > 1) out += "." + d.substr(1);
    return out + ExpSuffix(exp, 'e');
  }
  std::string out = sign;
  if (dp <= 0) {
    out += "0." + std::string(-dp, '0') + d;
  } else if (dp >= static_cast<int>(d.size())) {
    out += d + std::string(dp - d.size(), '0');
  } else {
    out += d.substr(0, dp) + "." + d.substr(dp);
  }
  return out;
}

std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  static const char* hex = "0123456789abcdef";
  while (i < s.size()) {
    size_t len;
    int32_t cp = DecodeRune(s, i, &len);
    if (cp < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF ||
                   (cp >= 0x2028 && cp <= 0x2029) || (cp >= 0x200B && cp <= 0x200F)) {
          char buf[16];
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Scans each '%', skipping "%%" pairs and any flags, width or precision, and reports whether the
// verb byte is 'w'. A '%' as the last byte is never checked, so "%-5w" counts but "%%w" does not.
bool FormatHasWrapVerb(std::string_view format) {
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    if (format[j] == '%') { i = j; continue; }
    while (j < format.size() && std::strchr("+-# 0123456789.", format[j]) != nullptr) ++j;
    if (j < format.size() && format[j] == 'w') return true;
    i = j;
  }
  return false;
}

// Copies literal bytes through. At each '%' it parses flags, then width, then '.' and precision,
// then one verb code point. Arguments are consumed left to right, one per verb other than %%.
std::string SprintfList(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    while (i < format.size()) {
      char f = format[i];
      if (f == '+') sp.plus = true;
      else if (f == '-') sp.minus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else break;
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      // Width and precision are capped at 10000, which bounds the padding one verb can add.
      if (sp.width > 10000) sp.width = 10000;
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        if (sp.prec > 10000) sp.prec = 10000;
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one code point.
    size_t len;
    DecodeRune(format, i, &len);
    char verb = format[i];
    std::string verb_text(format.substr(i, len));
    i += len;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verb_text + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // A multi-byte verb, or one outside the known set, still consumes its argument and shows it as
    // %!z(int=3), with the verb kept as written.
    if (len > 1 || std::strchr("vsdqxXobcfFeEgGtwT", verb) == nullptr) {
      out += "%!" + verb_text + "(" + TypeName(a) + "=" + FormatOne('v', Spec{}, a) + ")";
      continue;
    }
    out += FormatOne(verb, sp, a);
  }
  // Leftover arguments are listed in order: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      out += FormatOne('v', Spec{}, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace vorkel::platform
