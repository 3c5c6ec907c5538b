// Following HTML: the context each point of a template is in, and the escaping an
// action there gets.
#include <algorithm>
#include <set>

#include "platform/html/entities.h"
#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

using C = Context;

// The five characters HTML treats as white space; a vertical tab is not among them, so IsNameChar
// takes it as part of a name.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
// Characters that continue a tag or attribute name.
bool IsNameChar(char c) { return !IsSpace(c) && c != '>' && c != '=' && c != '/'; }

// ASCII-only lower-casing: bytes outside A–Z, UTF-8 bytes included, pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Position of `needle` (lower case) in `s`, ignoring ASCII case; npos when absent.
size_t FindCI(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  // An empty needle matches at 0, and the bound i + needle.size() <= s.size() keeps s[i + k] in
  // range. Example: FindCI("a</SCRIPT>", "</script") returns 1.
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < needle.size() && match; ++k) {
      char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == needle[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// Expects a lower-case name. Only these four elements change how their content is read; any other
// name yields kNoElement, whose content stays ordinary text.
C::Element ElementOf(std::string_view name) {
  if (name == "script") return C::kScriptEl;
  if (name == "style") return C::kStyleEl;
  if (name == "title") return C::kTitleEl;
  if (name == "textarea") return C::kTextareaEl;
  return C::kNoElement;
}

// Takes the lower-cased name by value so prefixes can be cut off. Example: "xlink:href" drops
// "xlink:" and is a URL as "href"; "xmlns:svg" is a URL outright; "data-onclick" becomes
// "onclick", a script attribute.
C::Attr AttrOf(std::string name) {
  if (const size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.compare(0, colon, "xmlns") == 0) return C::kURLAttr;
    name = name.substr(colon + 1);
  }
  if (name.rfind("data-", 0) == 0) name = name.substr(5);
  // Every name starting with "on", once any prefix is removed, counts as a script attribute.
  if (name.rfind("on", 0) == 0) return C::kScriptAttr;
  if (name == "style") return C::kStyleAttr;
  static const std::set<std::string, std::less<>> kURLAttrs = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "srcset", "usemap",   "xmlns"};
  if (kURLAttrs.count(name) != 0) return C::kURLAttr;
  // Names outside the set that merely contain these parts, such as "imgsrc" or "profileurl", are
  // URLs too.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return C::kURLAttr;
  }
  return C::kPlainAttr;
}

// Runs on the ">" of a start tag. Assigning a fresh Context clears the tag's attribute, URL, JS
// and script-escape state; the element is kept only for raw-text bodies, so InRawText knows which
// closing tag ends them.
void EnterContent(C& c) {
  const C::Element el = c.element;
  c = C{};
  switch (el) {
    case C::kScriptEl:
      c.state = C::kScript;
      break;
    case C::kStyleEl:
      c.state = C::kStyle;
      break;
    case C::kTitleEl:
    case C::kTextareaEl:
      c.state = C::kRCDATA;
      break;
    case C::kNoElement:
      return;
  }
  c.element = el;
}

// Consumes text up to and through the next markup opening; text without "<" is consumed whole and
// leaves the state as it is.
void InText(C& c, std::string_view& s) {
  const size_t lt = s.find('<');
  if (lt == std::string_view::npos) {
    s = {};
    return;
  }
  s.remove_prefix(lt);
  if (s.substr(0, 4) == "<!--") {
    c.state = C::kComment;
    s.remove_prefix(4);
    return;
  }
  size_t k = 1;
  const bool closing = s.size() > 1 && s[1] == '/';
  if (closing) k = 2;
  // The piece ends right after "<" or "</", so the next action would print the tag name; kTagName
  // makes EscFor refuse it.
  if (s.size() == k) {  // "<" or "</" just before an action
    c.state = C::kTagName;
    s = {};
    return;
  }
  // A non-letter after "<" or "</" starts no tag: "<!" and "<?" forms are skipped through their
  // ">" or to the end of the piece, and any other "<" is one byte of text. s holds at least two
  // bytes here.
  if (!IsAlpha(s[k])) {
    if (s[1] == '!' || s[1] == '?') {  // doctype or processing instruction
      const size_t gt = s.find('>');
      s.remove_prefix(gt == std::string_view::npos ? s.size() : gt + 1);
    } else {
      s.remove_prefix(1);
    }
    return;
  }
  size_t e = k;
  while (e < s.size() && (IsAlnum(s[e]) || s[e] == '-' || s[e] == ':')) ++e;
  // A closing tag records no element, so its ">" takes EnterContent back to the default context.
  c.element = closing ? C::kNoElement : ElementOf(Lower(s.substr(k, e - k)));
  s.remove_prefix(e);
  // A name reaching the end of the piece may continue in the next one; Follow checks that at its
  // start.
  c.state = s.empty() ? C::kTagName : C::kTag;
}

// One step between attributes: skips white space, then ends the tag, handles "/" or reads one
// attribute name.
void InTag(C& c, std::string_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  if (s.empty()) return;
  if (s[0] == '>') {
    s.remove_prefix(1);
    EnterContent(c);
    return;
  }
  // "/>" resets to the default context directly, so a self-closed "<script/>" opens no script
  // body; a lone "/" is dropped.
  if (s[0] == '/') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '>') {
      s.remove_prefix(1);
      c = C{};
    }
    return;
  }
  size_t e = 1;  // the first character always belongs to the name, even "=" or a quote
  while (e < s.size() && IsNameChar(s[e])) ++e;
  c.attr = AttrOf(Lower(s.substr(0, e)));
  s.remove_prefix(e);
  // A name running to the end of the piece may go on in the next one, which Follow and EscFor both
  // guard against.
  c.state = s.empty() ? C::kAttrName : C::kAfterName;
}

// Anything but "=" ends a valueless attribute; that character is left for InTag, and attr is reset
// so the old name's kind does not carry over.
void InAfterName(C& c, std::string_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  if (s.empty()) return;
  if (s[0] == '=') {
    s.remove_prefix(1);
    c.state = C::kBeforeValue;
    return;
  }
  c.state = C::kTag;
  c.attr = C::kPlainAttr;
}

// Starts tracking a fresh value: URL at its start, JS in code where "/" begins a regular
// expression. A quote is consumed; ">" means an empty value and returns to kTag; any other
// character stays as the first byte of an unquoted value.
void InBeforeValue(C& c, std::string_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  if (s.empty()) return;
  c.url = C::kURLStart;
  c.js = C::kJSCode;
  c.slash = C::kSlashRegexp;
  c.line = C::kLineStart;
  if (s[0] == '"' || s[0] == '\'') {
    c.delim = s[0] == '"' ? C::kDouble : C::kSingle;
    s.remove_prefix(1);
  } else if (s[0] == '>') {
    c.state = C::kTag;
    c.attr = C::kPlainAttr;
    return;
  } else {
    c.delim = C::kSpace;
  }
  c.state = C::kAttrValue;
}

// Whether `part` ends in "&" followed only by letters, digits or "#": a value written next
// would complete a character reference of the browser's choosing.
bool EndsInReference(std::string_view part) {
  const size_t amp = part.rfind('&');
  if (amp == std::string_view::npos) return false;
  // Example: "x&amp" and "x&#3" give true, "x&amp;" gives false because of ";", and a bare
  // trailing "&" gives true.
  for (char ch : part.substr(amp + 1)) {
    if (!IsAlnum(ch) && ch != '#') return false;
  }
  return true;
}

Result<void> InAttrValue(C& c, std::string_view& s) {
  size_t end;
  if (c.delim == C::kSpace) {
    end = s.find_first_of(" \t\r\n\f>");
  } else {
    end = s.find(c.delim == C::kDouble ? '"' : '\'');
  }
  const std::string_view part = s.substr(0, end);
  if (c.attr == C::kURLAttr) {
    // Browsers drop leading spaces and control characters of a URL, after decoding its
    // references: only visible text moves the URL past its scheme.
    const std::string url = html::UnescapeHTMLAttribute(part);
    // The URL part only moves forward: "?" or "#" reaches the query, and the path is set only from
    // the start. Example: href="/a?{{.}}" gives kURLQuery; href="{{.}}" stays at kURLStart.
    if (url.find_first_of("?#") != std::string::npos) {
      c.url = C::kURLQuery;
    } else if (c.url == C::kURLStart && std::any_of(url.begin(), url.end(), [](char b) {
                 return static_cast<unsigned char>(b) > 0x20;
               })) {
      c.url = C::kURLPath;
    }
  } else if (c.attr == C::kScriptAttr) {
    // The browser decodes every character reference before it runs the value as script.
    if (auto r = TrackJS(c, html::UnescapeHTMLAttribute(part)); !r.ok()) return r;
  }
  // The value goes on past this piece. ref_open is recomputed only from a non-empty piece, so an
  // empty piece between two actions keeps the earlier flag.
  if (end == std::string_view::npos) {
    if (!part.empty()) c.ref_open = EndsInReference(part);
    s = {};
    return Ok();
  }
  // A closing quote is consumed; an unquoted value's terminator is left for InTag.
  s.remove_prefix(c.delim == C::kSpace ? end : end + 1);
  const C::Element el = c.element;
  // Leaving the value clears its URL and JS state; the element is kept so the tag's ">" can still
  // open a script or style body.
  c = C{};
  c.state = C::kTag;
  c.element = el;
  return Ok();
}

// The closing tag of a raw-text element: the name, compared without case, followed by white
// space, "/" or ">" ("</scripty>" does not close a script). A name at the very end of the
// text counts as closing, so that an action after it lands in a tag name and is refused.
size_t FindEndTag(std::string_view s, std::string_view close) {
  for (size_t from = 0;;) {
    const size_t at = FindCI(s.substr(from), close);
    if (at == std::string_view::npos) return at;
    const size_t after = from + at + close.size();
    if (after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>') {
      return from + at;
    }
    // Example: in "</scripty></script>" the hit at 0 is followed by "y", so the search resumes at
    // 8 and returns 10.
    from = after;
  }
}

// Whether `tag` ("<script" or "</script") stands at s[i], followed by white space, "/" or
// ">" or by the end of the text.
bool TagAt(std::string_view s, size_t i, std::string_view tag) {
  // substr stops at the end of s, so a shorter rest never matches, since FindCI returns npos for a
  // longer needle.
  if (FindCI(s.substr(i, tag.size()), tag) != 0) return false;
  const size_t after = i + tag.size();
  return after == s.size() || IsSpace(s[after]) || s[after] == '/' || s[after] == '>';
}

// The end of a script element as the HTML parser finds it, following `c.script_data`.
size_t FindScriptEnd(C& c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<' && s[i] != '-') continue;
    const bool closes_comment = s.substr(i, 3) == "-->";
    switch (c.script_data) {
      case C::kScriptPlain:
        if (s.substr(i, 4) == "<!--") {
          c.script_data = C::kScriptEscaped;
          ++i;  // "<!-->" opens and closes at once
        } else if (TagAt(s, i, "</script")) {
          return i;
        }
        break;
      case C::kScriptEscaped:
        if (closes_comment) {
          c.script_data = C::kScriptPlain;
          // Each jump skips the matched text less the one byte the loop's ++i adds: 2 for "-->", 6
          // for "<script", 7 for "</script".
          i += 2;
        } else if (TagAt(s, i, "</script")) {
          return i;
        } else if (TagAt(s, i, "<script")) {
          c.script_data = C::kScriptDoubleEscaped;
          i += 6;
        }
        break;
      case C::kScriptDoubleEscaped:
        if (closes_comment) {
          c.script_data = C::kScriptPlain;
          i += 2;
        } else if (TagAt(s, i, "</script")) {
          c.script_data = C::kScriptEscaped;
          i += 7;
        }
        break;
    }
  }
  return std::string_view::npos;
}

// Script, style and RCDATA bodies run to their closing tag, whatever they hold.
Result<void> InRawText(C& c, std::string_view& s) {
  // Only raw-text states reach here, where EnterContent has set the element; title and textarea
  // both read as RCDATA.
  const char* close = c.element == C::kScriptEl  ? "</script"
                      : c.element == C::kStyleEl ? "</style"
                      : c.element == C::kTitleEl ? "</title"
                                                 : "</textarea";
  const size_t end = c.element == C::kScriptEl ? FindScriptEnd(c, s) : FindEndTag(s, close);
  // Only script bodies feed JS tracking; style and RCDATA bodies are just scanned for their end.
  if (c.state == C::kScript) {
    if (auto r = TrackJS(c, s.substr(0, end)); !r.ok()) return r;
  }
  if (end == std::string_view::npos) {
    s = {};
    return Ok();
  }
  // The closing tag stays in s, and InText then reads it from the default context as a closing
  // tag.
  s.remove_prefix(end);
  c = C{};
  return Ok();
}

void InComment(C& c, std::string_view& s) {
  const size_t end = s.find("-->");
  if (end == std::string_view::npos) {
    s = {};
    return;
  }
  s.remove_prefix(end + 3);
  c = C{};
}

// Code gets a value literal, quoted strings string escapes, regular expressions regexp escapes;
// template literals and every other state are refused.
Result<Esc> JSEsc(C::JS js) {
  switch (js) {
    case C::kJSCode:
      return Esc::kJSValue;
    case C::kJSDq:
    case C::kJSSq:
      return Esc::kJSString;
    case C::kJSRegexp:
    case C::kJSRegexpClass:
      return Esc::kJSRegexp;
    case C::kJSTemplate:
    case C::kJSTemplateExpr:
      return Error("action in JS template literal");
    default:
      return Error("action in JS comment");
  }
}

}  // namespace

// One letter per field in fixed order ('a' plus the enum value), so contexts with equal fields
// give equal keys; the escape pass appends it to a template name as "name$key" for a non-default
// entry context.
std::string Context::Key() const {
  std::string k;
  for (int v : {static_cast<int>(state), static_cast<int>(element), static_cast<int>(attr),
                static_cast<int>(delim), static_cast<int>(url), static_cast<int>(js),
                static_cast<int>(slash), static_cast<int>(line), static_cast<int>(script_data),
                static_cast<int>(ref_open)}) {
    k += static_cast<char>('a' + v);
  }
  return k;
}

// Each handler consumes a prefix of s and may change state until s is used up; the context left is
// where the next action stands.
Result<Context> Follow(Context c, std::string_view s) {
  // A piece that ended inside a name left kTagName or kAttrName; a name character here would put
  // the action between parts of one name.
  if ((c.state == C::kTagName || c.state == C::kAttrName) && !s.empty() && IsNameChar(s[0])) {
    return Error("an action or branch splits a tag or attribute name");
  }
  while (!s.empty()) {
    switch (c.state) {
      case C::kText:
        InText(c, s);
        break;
      case C::kTagName:
        // This state only meets text at the start of a piece that passed the check above, so that
        // text ends the name and is reread in kTag without being consumed.
        c.state = C::kTag;
        break;
      case C::kTag:
        InTag(c, s);
        break;
      case C::kAttrName:
        c.state = C::kAfterName;
        break;
      case C::kAfterName:
        InAfterName(c, s);
        break;
      case C::kBeforeValue:
        InBeforeValue(c, s);
        break;
      case C::kAttrValue:
        if (auto r = InAttrValue(c, s); !r.ok()) return r.error();
        break;
      case C::kRCDATA:
      case C::kScript:
      case C::kStyle:
        if (auto r = InRawText(c, s); !r.ok()) return r.error();
        break;
      case C::kComment:
        InComment(c, s);
        break;
    }
  }
  return c;
}

// A written value acts as a JS expression, so a following "/" is division and the line is no
// longer at its start; strings, regexps and non-JS contexts are left as they are.
Context AfterAction(Context c) {
  const bool in_js =
      c.state == C::kScript || (c.state == C::kAttrValue && c.attr == C::kScriptAttr);
  if (in_js && c.js == C::kJSCode) {
    c.slash = C::kSlashDiv;
    c.line = C::kLineMid;
  }
  return c;
}

Result<Esc> EscFor(const Context& c) {
  switch (c.state) {
    case C::kText:
      return Esc::kHTML;
    case C::kRCDATA:
      return Esc::kRCDATA;
    case C::kTagName:
      return Error("action in tag name");
    case C::kTag:
    case C::kAttrName:
    case C::kAfterName:
      return Error("action in attribute name");
    case C::kBeforeValue:
      return Error("action in unquoted attribute value");
    case C::kComment:
      return Error("action in HTML comment");
    case C::kScript:
      return JSEsc(c.js);
    case C::kStyle:
      return Esc::kCSS;
    case C::kAttrValue:
      if (c.delim == C::kSpace) return Error("action in unquoted attribute value");
      // An open "&..." before the action would let the value complete a character reference.
      if (c.ref_open) return Error("action continues a character reference");
      switch (c.attr) {
        case C::kPlainAttr:
          return Esc::kAttr;
        case C::kStyleAttr:
          return Esc::kCSS;
        case C::kScriptAttr:
          return JSEsc(c.js);
        case C::kURLAttr:
          // Example: href="{{.}}" filters the scheme, href="/p/{{.}}" normalizes,
          // href="/p?q={{.}}" encodes a query value.
          return c.url == C::kURLStart  ? Esc::kURLFilter
                 : c.url == C::kURLPath ? Esc::kURLNormal
                                        : Esc::kURLQuery;
      }
  }
  return Error("action in unknown context");
}

}  // namespace vorkel::platform::tmpl::detail
