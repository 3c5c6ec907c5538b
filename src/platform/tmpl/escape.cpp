// Contextual escaping: follows the HTML of each template to choose how every action's value
// is escaped, and the escaping routines themselves.
#include <algorithm>
#include <set>

#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

using C = Context;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
// Characters that continue a tag or attribute name.
bool IsNameChar(char c) { return !IsSpace(c) && c != '>' && c != '=' && c != '/'; }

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

C::Element ElementOf(std::string_view name) {
  if (name == "script") return C::kScriptEl;
  if (name == "style") return C::kStyleEl;
  if (name == "title") return C::kTitleEl;
  if (name == "textarea") return C::kTextareaEl;
  return C::kNoElement;
}

C::Attr AttrOf(std::string name) {
  if (const size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.compare(0, colon, "xmlns") == 0) return C::kURLAttr;
    name = name.substr(colon + 1);
  }
  if (name.rfind("data-", 0) == 0) name = name.substr(5);
  if (name.rfind("on", 0) == 0) return C::kScriptAttr;
  if (name == "style") return C::kStyleAttr;
  static const std::set<std::string, std::less<>> kURLAttrs = {
      "action", "archive", "background", "cite",     "classid", "codebase", "data",
      "formaction", "href", "icon",      "longdesc", "manifest", "poster",  "profile",
      "src",    "srcset",  "usemap",     "xmlns"};
  if (kURLAttrs.count(name) != 0) return C::kURLAttr;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return C::kURLAttr;
  }
  return C::kPlainAttr;
}

C::JS TrackJS(C::JS js, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (js) {
      case C::kJSCode:
        if (ch == '"') js = C::kJSDq;
        if (ch == '\'') js = C::kJSSq;
        if (ch == '`') js = C::kJSTemplate;
        if (ch == '/' && next == '/') js = C::kJSLineComment, ++i;
        if (ch == '/' && next == '*') js = C::kJSBlockComment, ++i;
        break;
      case C::kJSDq:
      case C::kJSSq:
      case C::kJSTemplate:
        if (ch == '\\') {
          ++i;
        } else if ((js == C::kJSDq && ch == '"') || (js == C::kJSSq && ch == '\'') ||
                   (js == C::kJSTemplate && ch == '`')) {
          js = C::kJSCode;
        }
        break;
      case C::kJSLineComment:
        if (ch == '\n') js = C::kJSCode;
        break;
      case C::kJSBlockComment:
        if (ch == '*' && next == '/') js = C::kJSCode, ++i;
        break;
    }
  }
  return js;
}

void EnterContent(C& c) {
  const C::Element el = c.element;
  c = C{};
  switch (el) {
    case C::kScriptEl: c.state = C::kScript; break;
    case C::kStyleEl: c.state = C::kStyle; break;
    case C::kTitleEl:
    case C::kTextareaEl: c.state = C::kRCDATA; break;
    case C::kNoElement: return;
  }
  c.element = el;
}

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
  if (s.size() == k) {  // "<" or "</" just before an action
    c.state = C::kTagName;
    s = {};
    return;
  }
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
  c.element = closing ? C::kNoElement : ElementOf(Lower(s.substr(k, e - k)));
  s.remove_prefix(e);
  c.state = s.empty() ? C::kTagName : C::kTag;
}

void InTag(C& c, std::string_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  if (s.empty()) return;
  if (s[0] == '>') {
    s.remove_prefix(1);
    EnterContent(c);
    return;
  }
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
  c.state = s.empty() ? C::kAttrName : C::kAfterName;
}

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

void InBeforeValue(C& c, std::string_view& s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  if (s.empty()) return;
  c.url = C::kURLStart;
  c.js = C::kJSCode;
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

void InAttrValue(C& c, std::string_view& s) {
  size_t end;
  if (c.delim == C::kSpace) {
    end = s.find_first_of(" \t\r\n\f>");
  } else {
    end = s.find(c.delim == C::kDouble ? '"' : '\'');
  }
  const std::string_view part = s.substr(0, end);
  if (c.attr == C::kURLAttr) {
    if (part.find_first_of("?#") != std::string_view::npos) {
      c.url = C::kURLQuery;
    } else if (!part.empty() && c.url == C::kURLStart) {
      c.url = C::kURLPath;
    }
  } else if (c.attr == C::kScriptAttr) {
    c.js = TrackJS(c.js, part);
  }
  if (end == std::string_view::npos) {
    s = {};
    return;
  }
  s.remove_prefix(c.delim == C::kSpace ? end : end + 1);
  const C::Element el = c.element;
  c = C{};
  c.state = C::kTag;
  c.element = el;
}

// Script, style and RCDATA bodies run to their closing tag, whatever they hold.
void InRawText(C& c, std::string_view& s) {
  const char* close = c.element == C::kScriptEl ? "</script"
                      : c.element == C::kStyleEl ? "</style"
                      : c.element == C::kTitleEl ? "</title"
                                                 : "</textarea";
  const size_t end = FindCI(s, close);
  if (c.state == C::kScript) c.js = TrackJS(c.js, s.substr(0, end));
  if (end == std::string_view::npos) {
    s = {};
    return;
  }
  s.remove_prefix(end);
  c = C{};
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

Result<Esc> JSEsc(C::JS js) {
  switch (js) {
    case C::kJSCode: return Esc::kJSValue;
    case C::kJSDq:
    case C::kJSSq: return Esc::kJSString;
    case C::kJSTemplate: return Error("action in JS template literal");
    default: return Error("action in JS comment");
  }
}

// Joins the end contexts of two branches, or fails.
Result<C> Join(C a, C b) {
  if (a == b) return a;
  auto settle = [](C& c) {
    if (c.state == C::kAttrName || c.state == C::kAfterName) {
      c.state = C::kTag;
      c.attr = C::kPlainAttr;
    }
  };
  settle(a);
  settle(b);
  if (a.state == C::kAttrValue && b.state == C::kAttrValue && a.url != b.url) {
    // Query escaping is safe anywhere in a URL; otherwise keep the scheme check.
    const C::URLPart url =
        (a.url == C::kURLQuery || b.url == C::kURLQuery) ? C::kURLQuery : C::kURLStart;
    a.url = b.url = url;
  }
  if (a == b) return a;
  return Error("branches end in different contexts");
}

class EscapePass {
 public:
  EscapePass(const Trees& trees, SetData& out) : trees_(trees), out_(out) {}

  Result<void> Run() {
    for (const auto& [name, tree] : trees_) {
      auto r = Template(name, C{}, tree.file, 0);
      if (!r.ok()) return r.error();
    }
    return Ok();
  }

 private:
  static Error Fail(const std::string& file, int line, std::string_view what) {
    return Errorf("template: %s:%d: %s", file, line, what);
  }

  // Escapes template `name` entered in context `c`, once per pair; returns its end context.
  Result<C> Template(const std::string& name, const C& c, const std::string& file, int line) {
    const std::string key = c == C{} ? name : name + "$" + c.Key();
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    auto t = trees_.find(name);
    if (t == trees_.end()) return Fail(file, line, Sprintf("no such template %q", name));
    // A template reached again while being escaped is assumed to end where it began.
    if (!busy_.insert(key).second) return c;
    Tree copy{t->second.name, t->second.file, {}};
    auto end = List(t->second.root, c, copy.root, t->second);
    busy_.erase(key);
    if (!end.ok()) return end.error();
    done_[key] = *end;
    out_.templates[key] = Escaped{std::move(copy), *end == C{}};
    return *end;
  }

  Result<C> List(const std::vector<Node>& in, C c, std::vector<Node>& out, const Tree& tree) {
    for (const Node& node : in) {
      auto r = One(node, c, out, tree);
      if (!r.ok()) return r.error();
      c = *r;
    }
    return c;
  }

  Result<C> One(const Node& node, C c, std::vector<Node>& out, const Tree& tree) {
    switch (node.kind) {
      case Node::Kind::kText: {
        auto r = Follow(c, node.text);
        if (!r.ok()) return Fail(tree.file, node.line, r.error().message());
        out.push_back(node);
        return *r;
      }
      case Node::Kind::kAction: {
        Node n = node;
        if (node.pipe->decl.empty()) {
          auto esc = EscFor(c);
          if (!esc.ok()) return Fail(tree.file, node.line, esc.error().message());
          n.esc = *esc;
          n.in_attr = c.state == C::kAttrValue;
        }
        out.push_back(std::move(n));
        return c;
      }
      case Node::Kind::kTemplate: {
        Node n = node;
        auto end = Template(node.text, c, tree.file, node.line);
        if (!end.ok()) return end.error();
        if (!(c == C{})) n.text = node.text + "$" + c.Key();
        out.push_back(std::move(n));
        return *end;
      }
      default:
        return Control(node, c, out, tree);
    }
  }

  Result<C> Control(const Node& node, C c, std::vector<Node>& out, const Tree& tree) {
    Node n = node;
    n.list.clear();
    n.else_list.clear();
    C start = c;
    C body_end;
    for (int pass = 0;; ++pass) {
      n.list.clear();
      auto a = List(node.list, start, n.list, tree);
      if (!a.ok()) return a.error();
      body_end = *a;
      if (node.kind != Node::Kind::kRange || body_end == start) break;
      // A loop body runs again from where it ended: escape it from the joined context.
      auto j = Join(start, body_end);
      if (!j.ok() || pass == 1) {
        return Fail(tree.file, node.line, "range body ends in a different context");
      }
      start = *j;
    }
    auto b = List(node.else_list, c, n.else_list, tree);
    if (!b.ok()) return b.error();
    auto end = Join(body_end, *b);
    if (!end.ok()) {
      return Fail(tree.file, node.line,
                  Sprintf("{{%s}} branches end in different contexts",
                          node.kind == Node::Kind::kIf     ? "if"
                          : node.kind == Node::Kind::kWith ? "with"
                                                           : "range"));
    }
    out.push_back(std::move(n));
    return *end;
  }

  const Trees& trees_;
  SetData& out_;
  std::map<std::string, C> done_;
  std::set<std::string> busy_;
};

void HTMLEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const int32_t cp = NextRune(s, i, len);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case 0:
      case -1: out += "\xEF\xBF\xBD"; break;
      default: out.append(s.substr(i, len));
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
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      case -1: out += "\\ufffd"; break;
      case '"': case '&': case '\'': case '+': case '<': case '>': case '`':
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

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

std::string Context::Key() const {
  std::string k;
  for (int v : {static_cast<int>(state), static_cast<int>(element), static_cast<int>(attr),
                static_cast<int>(delim), static_cast<int>(url), static_cast<int>(js)}) {
    k += static_cast<char>('a' + v);
  }
  return k;
}

Result<Context> Follow(Context c, std::string_view s) {
  if ((c.state == C::kTagName || c.state == C::kAttrName) && !s.empty() && IsNameChar(s[0])) {
    return Error("an action or branch splits a tag or attribute name");
  }
  while (!s.empty()) {
    switch (c.state) {
      case C::kText: InText(c, s); break;
      case C::kTagName: c.state = C::kTag; break;
      case C::kTag: InTag(c, s); break;
      case C::kAttrName: c.state = C::kAfterName; break;
      case C::kAfterName: InAfterName(c, s); break;
      case C::kBeforeValue: InBeforeValue(c, s); break;
      case C::kAttrValue: InAttrValue(c, s); break;
      case C::kRCDATA:
      case C::kScript:
      case C::kStyle: InRawText(c, s); break;
      case C::kComment: InComment(c, s); break;
    }
  }
  return c;
}

Result<Esc> EscFor(const Context& c) {
  switch (c.state) {
    case C::kText: return Esc::kHTML;
    case C::kRCDATA: return Esc::kRCDATA;
    case C::kTagName: return Error("action in tag name");
    case C::kTag:
    case C::kAttrName:
    case C::kAfterName: return Error("action in attribute name");
    case C::kBeforeValue: return Error("action in unquoted attribute value");
    case C::kComment: return Error("action in HTML comment");
    case C::kScript: return JSEsc(c.js);
    case C::kStyle: return Esc::kCSS;
    case C::kAttrValue:
      if (c.delim == C::kSpace) return Error("action in unquoted attribute value");
      switch (c.attr) {
        case C::kPlainAttr: return Esc::kAttr;
        case C::kStyleAttr: return Esc::kCSS;
        case C::kScriptAttr: return JSEsc(c.js);
        case C::kURLAttr:
          return c.url == C::kURLStart  ? Esc::kURLFilter
                 : c.url == C::kURLPath ? Esc::kURLNormal
                                        : Esc::kURLQuery;
      }
  }
  return Error("action in unknown context");
}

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
      HTMLEscape(out, v.ToString());
      return;
    case Esc::kURLFilter: {
      std::string u = v.ToString();
      s = URLProcess(URLAllowed(u) ? u : "#ZgotmplZ", true);
      break;
    }
    case Esc::kURLNormal:
      s = URLProcess(v.ToString(), true);
      break;
    case Esc::kURLQuery:
      s = URLProcess(v.ToString(), false);
      break;
    case Esc::kJSValue:
      s = JSValue(v);
      break;
    case Esc::kJSString:
      JSStringEscape(s, v.ToString());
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

Result<void> EscapeAll(const Trees& trees, SetData& out) { return EscapePass(trees, out).Run(); }

}  // namespace vorkel::platform::tmpl::detail
