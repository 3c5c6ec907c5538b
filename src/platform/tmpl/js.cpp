// Following script: strings, template literals, regular expressions and comments, and
// whether a "/" divides or starts a regular expression.
#include <set>

#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

using C = Context;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Identifier bytes; every non-ASCII byte is taken as part of an identifier.
bool IsJSIdent(char c) {
  return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Length of the JS line terminator at s[i] (\n, \r, U+2028, U+2029), or 0.
size_t LineTerminator(std::string_view s, size_t i) {
  if (s[i] == '\n' || s[i] == '\r') return 1;
  const std::string_view three = s.substr(i, 3);
  return three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" ? 3 : 0;
}

// Keywords after which "/" starts a regular expression: they cannot end an operand.
bool IsRegexpPreceder(std::string_view word) {
  static const std::set<std::string_view> kWords = {
      "break", "case",       "continue", "delete", "do",     "else", "finally",
      "in",    "instanceof", "return",   "throw",  "typeof", "try",  "void"};
  return kWords.count(word) != 0;
}

// Follows the JS code token at s[i]; returns the index of its last character.
Result<size_t> JSCodeStep(C& c, std::string_view s, size_t i) {
  const auto at = [&](std::string_view w) { return s.substr(i, w.size()) == w; };
  if (const size_t n = LineTerminator(s, i)) {
    c.line = C::kLineStart;
    return i + n - 1;
  }
  const char ch = s[i];
  if (IsSpace(ch) || ch == '\v') return i;
  // Browsers read "<!--" anywhere, and "-->" at the start of a line, as a line comment.
  if (at("-->") && c.line == C::kLineUnknown) {
    return Error("cannot tell whether \"-->\" starts a JS comment");
  }
  if (at("<!--") || (at("-->") && c.line == C::kLineStart)) {
    c.js = C::kJSLineComment;
    return i + (ch == '<' ? 3 : 2);
  }
  if (at("//") || at("/*")) {
    c.js = s[i + 1] == '/' ? C::kJSLineComment : C::kJSBlockComment;
    return i + 1;
  }
  c.line = C::kLineMid;
  switch (ch) {
    case '"':
      c.js = C::kJSDq;
      return i;
    case '\'':
      c.js = C::kJSSq;
      return i;
    case '`':
      c.js = C::kJSTemplate;
      return i;
    case '/':
      if (c.slash == C::kSlashUnknown) {
        return Error("\"/\" could start a division or a regular expression");
      }
      if (c.slash == C::kSlashRegexp) c.js = C::kJSRegexp;
      c.slash = C::kSlashRegexp;
      return i;
    case ')':
    case ']':
      c.slash = C::kSlashDiv;
      return i;
    case '+':
    case '-':
      // "++" and "--" end an operand; a single sign starts one.
      if (i + 1 < s.size() && s[i + 1] == ch) {
        c.slash = C::kSlashDiv;
        return i + 1;
      }
      c.slash = C::kSlashRegexp;
      return i;
    case '.':
      c.slash = i > 0 && IsDigit(s[i - 1]) ? C::kSlashDiv : C::kSlashRegexp;  // "42."
      return i;
    default:
      break;
  }
  if (IsJSIdent(ch)) {
    size_t e = i;
    while (e + 1 < s.size() && IsJSIdent(s[e + 1])) ++e;
    c.slash = IsRegexpPreceder(s.substr(i, e - i + 1)) ? C::kSlashRegexp : C::kSlashDiv;
    return e;
  }
  c.slash = C::kSlashRegexp;  // any other punctuator expects an operand
  return i;
}

}  // namespace

Result<void> TrackJS(Context& c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c.js) {
      case C::kJSCode: {
        auto r = JSCodeStep(c, s, i);
        if (!r.ok()) return r.error();
        i = *r;
        break;
      }
      case C::kJSDq:
      case C::kJSSq:
        if (ch == '\\') {
          ++i;
        } else if (ch == (c.js == C::kJSDq ? '"' : '\'')) {
          c.js = C::kJSCode;
          c.slash = C::kSlashDiv;
        }
        break;
      case C::kJSTemplate:
        if (ch == '\\') {
          ++i;
        } else if (ch == '`') {
          c.js = C::kJSCode;
          c.slash = C::kSlashDiv;
        } else if (ch == '$' && next == '{') {
          c.js = C::kJSTemplateExpr;
          ++i;
        }
        break;
      case C::kJSTemplateExpr:
        // Nested strings, braces and regular expressions would need a stack to follow.
        if (ch == '}') {
          c.js = C::kJSTemplate;
        } else if (ch == '"' || ch == '\'' || ch == '`' || ch == '/' || ch == '{') {
          return Error(
              "cannot follow a quote, slash or brace inside ${…} of a JS template literal");
        }
        break;
      case C::kJSRegexp:
      case C::kJSRegexpClass:
        if (ch == '\\') {
          ++i;
        } else if (ch == '[' && c.js == C::kJSRegexp) {
          c.js = C::kJSRegexpClass;
        } else if (ch == ']' && c.js == C::kJSRegexpClass) {
          c.js = C::kJSRegexp;
        } else if (ch == '/' && c.js == C::kJSRegexp) {
          c.js = C::kJSCode;
          c.slash = C::kSlashDiv;
        }
        break;
      case C::kJSLineComment:
        if (const size_t n = LineTerminator(s, i)) {
          c.js = C::kJSCode;
          c.line = C::kLineStart;
          i += n - 1;
        }
        break;
      case C::kJSBlockComment:
        if (ch == '*' && next == '/') {
          c.js = C::kJSCode;
          ++i;
        } else if (const size_t n = LineTerminator(s, i)) {
          c.line = C::kLineStart;
          i += n - 1;
        }
        break;
    }
  }
  return Ok();
}

}  // namespace vorkel::platform::tmpl::detail
