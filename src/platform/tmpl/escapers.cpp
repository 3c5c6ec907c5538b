// The escaping routines: how a value is written into each kind of context.
#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ASCII that HTML text and attribute values take as it is.
bool PlainHTMLByte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c != 0 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'' &&
         c != '+';
}

void HTMLEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, most of any text, go out in one piece.
    size_t plain = i;
    while (plain < s.size() && PlainHTMLByte(s[plain])) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    size_t len = 0;
    const int32_t cp = NextRune(s, i, len);
    switch (cp) {
      case '&':
        out += "&amp;";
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
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case 0:
      case -1:
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.append(s.substr(i, len));
    }
    i += len;
  }
}

void JSStringEscape(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const int32_t cp = NextRune(s, i, len);
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      case -1:
        out += "\\ufffd";
        break;
      case '"':
      case '&':
      case '\'':
      case '+':
      case '<':
      case '>':
      case '`':
      default:
        if (cp < 0x20 || cp == '"' || cp == '&' || cp == '\'' || cp == '+' || cp == '<' ||
            cp == '>' || cp == '`') {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
}

// A value inside a regular expression matches itself: string escapes plus the
// metacharacters; an empty value must not turn "/{{.}}/" into a comment.
void JSRegexpEscape(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "(?:)";
    return;
  }
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::string_view("$()*-.?[]^{|}").find(s[i]) == std::string_view::npos) continue;
    JSStringEscape(out, s.substr(from, i - from));
    out += '\\';
    out += s[i];
    from = i + 1;
  }
  JSStringEscape(out, s.substr(from));
}

bool IsJSIdentPart(char c) { return IsAlnum(c) || c == '_' || c == '$'; }

std::string JSValue(const Value& v) {
  if (v.kind() == Value::Kind::kSafeScript) return v.text();
  auto json = ToJSON(v);
  std::string s = json.ok() ? *json : "null";
  // Keep the literal from running into a neighbouring keyword or number: return{{.}}.
  if (IsJSIdentPart(s.front()) || IsJSIdentPart(s.back())) s = " " + s + " ";
  return s;
}

// URLs may only carry schemes that cannot run script.
bool URLAllowed(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find('/') != std::string_view::npos) {
    return true;
  }
  const std::string scheme = Lower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes what cannot stand in a URL; `normalize` keeps reserved characters and
// existing escapes (for a URL as a whole), otherwise everything but unreserved characters
// is encoded (for a value inside a query).
std::string URLProcess(std::string_view s, bool normalize) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    bool keep = IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (normalize) {
      keep = keep || std::string_view("!#$&*+,/:;=?@[]").find(c) != std::string_view::npos ||
             (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]));
    }
    if (keep) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Plain CSS values only: keywords, numbers with units, colours, lists of those.
bool CSSAllowed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlnum(c) || c == '#' || c == '.' || c == '%' || c == ',' || c == '+' || c == '_' ||
        c == '!' || c == ' ') {
      continue;
    }
    if (c == '-' && !(i > 0 && s[i - 1] == '-')) continue;
    return false;
  }
  return true;
}

}  // namespace

void WriteEscaped(std::string& out, const Value& v, Esc esc, bool in_attr) {
  if (esc == Esc::kHTML && v.kind() == Value::Kind::kSafeHTML) {
    out += v.text();
    return;
  }
  std::string s;
  switch (esc) {
    case Esc::kNone:
      return;
    case Esc::kHTML:
    case Esc::kRCDATA:
    case Esc::kAttr:
      if (v.is_stringlike()) {
        HTMLEscape(out, v.text());
      } else {
        HTMLEscape(out, v.ToString());
      }
      return;
    case Esc::kURLFilter: {
      std::string converted;
      std::string_view u = v.is_stringlike() ? std::string_view(v.text())
                                             : std::string_view(converted = v.ToString());
      s = URLProcess(URLAllowed(u) ? u : "#ZgotmplZ", true);
      break;
    }
    case Esc::kURLNormal:
      s = v.is_stringlike() ? URLProcess(v.text(), true) : URLProcess(v.ToString(), true);
      break;
    case Esc::kURLQuery:
      s = v.is_stringlike() ? URLProcess(v.text(), false) : URLProcess(v.ToString(), false);
      break;
    case Esc::kJSValue:
      s = JSValue(v);
      break;
    case Esc::kJSString:
      JSStringEscape(s, v.ToString());
      break;
    case Esc::kJSRegexp:
      JSRegexpEscape(s, v.ToString());
      break;
    case Esc::kCSS: {
      std::string css = v.ToString();
      s = CSSAllowed(css) ? css : "ZgotmplZ";
      break;
    }
  }
  if (in_attr) {
    HTMLEscape(out, s);
  } else {
    out += s;
  }
}

}  // namespace vorkel::platform::tmpl::detail
