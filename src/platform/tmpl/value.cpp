/*
 * Implements Value's storage and text forms, JSON encoding and UTF-8 checking. Text, list and map
 * payloads sit behind one type-erased shared pointer whose pointee is fixed by kind_; Shared()
 * builds that pointer and the accessors cast it back, falling back to static empties for any other
 * kind. DecodeUTF8 is the one decoder behind JSON string escaping, ValidUTF8 and NextRune, so all
 * three agree on which bytes are invalid. WriteJSON recurses through lists and maps and fails only
 * on a non-finite double, which ToJSON turns into an error.
 */
#include <charconv>
#include <cmath>

#include "platform/base/format.h"
#include "platform/tmpl/tmpl.h"
#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl {
namespace {

// Returned by the accessors when the value is not of the asked kind, so a mismatched call yields
// an empty container instead of casting the wrong pointer.
const std::string kEmptyText;
const Value::List kEmptyList;
const Value::Map kEmptyMap;

// Decodes one UTF-8 sequence at s[i]; returns the code point, or -1 for an invalid byte
// (then `len` is 1). Overlong forms and surrogates count as invalid.
int32_t DecodeUTF8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // The lead byte gives the count n of continuation bytes and the smallest code point that length
  // may carry; e.g. 0xC1 0x81 decodes to 0x41, below min 0x80, so that overlong form is rejected.
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and bytes 0xF8 and above cannot start a sequence.
    return -1;
  }
  // All n continuation bytes must lie inside s; a sequence cut off by the end makes its lead byte
  // invalid.
  if (i + n >= s.size()) return -1;
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // len grows past 1 only on success, so callers skip a single byte of a bad sequence and retry at
  // the next one.
  len = n + 1;
  return cp;
}

void WriteJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const int32_t cp = DecodeUTF8(s, i, len);
    // Four lowercase hex digits suffice because every code point sent here is at most U+2029.
    auto u4 = [&](int32_t c) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    };
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      u4(cp);
    } else {
      // Valid sequences are copied as their original bytes, so other non-ASCII text stays plain
      // UTF-8.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Numbers as encoding/json writes them: plain decimals from 1e-6 up to 1e21, else
// exponent form with at least one exponent digit.
bool WriteJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  // Zero always takes fixed form; e.g. 1e-7 and 2e21 take exponent form, while 0.5 stays fixed.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision given, to_chars writes the shortest digits that round-trip in the chosen
  // format.
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as encoding/json writes it.
    const size_t e = s.find('e');
    // Only a two-digit exponent with a leading zero is trimmed: "1e-07" has four characters from
    // the 'e', so its '0' goes; "1e+21" and "1e-100" are kept.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out += s;
  return true;
}

// Returns false as soon as a non-finite double appears anywhere in the tree, leaving partial
// output in out, which ToJSON then discards.
bool WriteJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return true;
    case Value::Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return true;
    case Value::Kind::kInt:
      out += std::to_string(v.integer());
      return true;
    case Value::Kind::kDouble:
      return WriteJSONNumber(out, v.real());
    case Value::Kind::kText:
    case Value::Kind::kSafeHTML:
    case Value::Kind::kSafeScript:
      WriteJSONString(out, v.text());
      return true;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out += ',';
        first = false;
        if (!WriteJSON(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out += ',';
        first = false;
        // Keys come out in std::map order and pass through the same string escaping as values.
        WriteJSONString(out, k);
        out += ':';
        if (!WriteJSON(out, e)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {
// Pages carry many empty texts, lists and maps: each kind's empty one is shared, never
// freed, and costs neither an allocation nor a reference count.
template <typename T>
std::shared_ptr<const void> Shared(T&& v) {
  // Each payload type's empty object is allocated once and never deleted; the aliasing constructor
  // with an empty owner yields a non-null pointer with no control block.
  if (v.empty()) {
    static const T* const empty = new T();
    return std::shared_ptr<const void>(std::shared_ptr<const void>(), empty);
  }
  return std::make_shared<const T>(std::move(v));
}
}  // namespace

Value::Value(std::string s) : kind_(Kind::kText), p_(Shared(std::move(s))) {}
Value::Value(List list) : kind_(Kind::kList), p_(Shared(std::move(list))) {}
Value::Value(Map map) : kind_(Kind::kMap), p_(Shared(std::move(map))) {}

Value Value::SharedMap(std::shared_ptr<const Map> map) {
  Value v;
  v.kind_ = Kind::kMap;
  // A null map pointer becomes the shared empty map, so a map value never holds a null payload.
  v.p_ = map ? std::shared_ptr<const void>(std::move(map)) : Shared(Map());
  return v;
}

// Builds a text value first so p_ holds a std::string, then relabels the kind; text() still reads
// it because is_stringlike accepts the safe kinds.
Value Value::SafeHTML(std::string html) {
  Value v(std::move(html));
  v.kind_ = Kind::kSafeHTML;
  return v;
}

Value Value::SafeScript(std::string script) {
  Value v(std::move(script));
  v.kind_ = Kind::kSafeScript;
  return v;
}

const std::string& Value::text() const {
  return is_stringlike() ? *static_cast<const std::string*>(p_.get()) : kEmptyText;
}
const Value::List& Value::list() const {
  return kind_ == Kind::kList ? *static_cast<const List*>(p_.get()) : kEmptyList;
}
const Value::Map& Value::map() const {
  return kind_ == Kind::kMap ? *static_cast<const Map*>(p_.get()) : kEmptyMap;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kMap) return nullptr;
  const Map& m = map();
  // The map's transparent comparator lets the string_view key be looked up without building a
  // std::string.
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
    case Kind::kInt:
      return i_ != 0;
    case Kind::kDouble:
      return d_ != 0;
    case Kind::kList:
      return !list().empty();
    case Kind::kMap:
      return !map().empty();
    // Text and both safe kinds are true exactly when non-empty.
    default:
      return !text().empty();
  }
}

std::string Value::ToString() const {
  switch (kind_) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kDouble:
      return FormatFloatV(d_);
    case Kind::kList: {
      std::string s = "[";
      for (const Value& e : list()) {
        if (s.size() > 1) s += ' ';
        // Null elements print as <nil>, although a null on its own prints as an empty string.
        s += e.is_null() ? "<nil>" : e.ToString();
      }
      return s + "]";
    }
    case Kind::kMap: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : map()) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + (e.is_null() ? "<nil>" : e.ToString());
      }
      return s + "]";
    }
    default:
      return text();
  }
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kSafeHTML:
      return "HTML";
    case Kind::kSafeScript:
      return "JS";
  }
  return "?";
}

Result<std::string> ToJSON(const Value& v) {
  std::string out;
  // WriteJSON fails only on a non-finite double, so this single message covers every failure.
  if (!WriteJSON(out, v)) return Error("json: unsupported value: NaN or infinity");
  return out;
}

namespace detail {

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    // Each invalid byte becomes its own replacement character, so two stray continuation bytes
    // yield two of them.
    if (DecodeUTF8(s, i, len) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Exposes the same decoder to the rest of the engine, so it judges bytes exactly as ValidUTF8 and
// the JSON writer do.
int32_t NextRune(std::string_view s, size_t i, size_t& len) { return DecodeUTF8(s, i, len); }

}  // namespace detail
}  // namespace vorkel::platform::tmpl
