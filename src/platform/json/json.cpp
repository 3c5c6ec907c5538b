#include "platform/json/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/base/text.h"

namespace vorkel::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Runs of bytes that need no escape are copied in a single append from `start` when an escape or
// the end is reached, not byte by byte.
void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s.substr(i), &n);
    if ((r == kReplacementChar && n == 1) || r == 0x2028 || r == 0x2029) {
      out->append(s.substr(start, i - start));
      out->append(r == kReplacementChar ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + n;
    }
    i += n;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

// Writes tokens with Go's layout: MarshalIndent with two spaces, or compact.
class Emitter {
 public:
  explicit Emitter(bool indent) : indent_(indent) {}

  // Depth rises after the opener, so items are indented one level deeper than it; Close lowers it
  // first, so the closer lines up with the opener. Indented, {"a":1} becomes "{\n  \"a\": 1\n}".
  void Open(char c) {
    out_.push_back(c);
    ++depth_;
  }
  void BeforeItem(bool first) {
    if (!first) out_.push_back(',');
    if (indent_) Newline();
  }
  // With `empty` set, no newline is written, giving "[]" rather than "[\n]".
  void Close(char c, bool empty) {
    --depth_;
    if (!empty && indent_) Newline();
    out_.push_back(c);
  }
  void Colon() { out_.append(indent_ ? ": " : ":"); }
  std::string& out() { return out_; }

 private:
  void Newline() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  bool indent_;
  int depth_ = 0;
  std::string out_;
};

// A validating scanner over JSON text. With an emitter it re-lays the tokens out, keeping
// their text; without one it only checks and skips.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Each Object or Array passes depth + 1, so nesting deeper than kMaxDepth fails here.
  bool Value(Emitter* e, int depth) {
    SkipSpace();
    if (i_ >= t_.size() || depth > kMaxDepth) return false;
    char c = t_[i_];
    if (c == '{') return Object(e, depth);
    if (c == '[') return Array(e, depth);
    if (c == '"') return String(e);
    if (c == '-' || (c >= '0' && c <= '9')) return Number(e);
    // Only the prefix is compared; in "truex" the "x" is left for the caller, which fails at its
    // next expected token or at the AtEnd check.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (t_.substr(i_, lit.size()) == lit) {
        if (e) e->out().append(lit);
        i_ += lit.size();
        return true;
      }
    }
    return false;
  }

  // Escapes are checked but kept as written. With an emitter, only <, >, &, U+2028 and U+2029 are
  // rewritten; `flushed` marks how far the source has been copied. last_string_ keeps the raw
  // literal with its quotes, for Unquote.
  bool String(Emitter* e) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    size_t start = i_++;
    size_t flushed = start;
    while (true) {
      if (i_ >= t_.size()) return false;
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= t_.size()) return false;
        char esc = t_[i_];
        if (esc == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_ + k]))) {
              return false;
            }
          }
          i_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(esc) != std::string_view::npos) {
          ++i_;
        } else {
          return false;
        }
        continue;
      }
      const char* repl = nullptr;
      size_t len = 1;
      if (c == '<')
        repl = "\\u003c";
      else if (c == '>')
        repl = "\\u003e";
      else if (c == '&')
        repl = "\\u0026";
      else if (c == 0xE2 && t_.substr(i_, 3) == "\xE2\x80\xA8")
        repl = "\\u2028", len = 3;
      else if (c == 0xE2 && t_.substr(i_, 3) == "\xE2\x80\xA9")
        repl = "\\u2029", len = 3;
      if (repl && e) {
        e->out().append(t_.substr(flushed, i_ - flushed));
        e->out().append(repl);
        flushed = i_ + len;
      }
      i_ += len;
    }
    ++i_;
    if (e) e->out().append(t_.substr(flushed, i_ - flushed));
    last_string_ = t_.substr(start, i_ - start);
    return true;
  }

  // A leading zero is taken alone, so "01" scans as "0" and leaves "1", which then fails in the
  // caller.
  bool Number(Emitter* e) {
    size_t start = i_;
    if (Peek('-')) ++i_;
    if (Peek('0')) {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek('.')) {
      ++i_;
      if (!Digits()) return false;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!Digits()) return false;
    }
    if (e) e->out().append(t_.substr(start, i_ - start));
    return true;
  }

  bool Object(Emitter* e, int depth) {
    ++i_;
    if (e) e->Open('{');
    SkipSpace();
    if (Peek('}')) {
      ++i_;
      if (e) e->Close('}', true);
      return true;
    }
    for (bool first = true;; first = false) {
      if (e) e->BeforeItem(first);
      SkipSpace();
      // Keys go through String too, so with an emitter they get the same character rewriting as
      // values.
      if (!String(e)) return false;
      SkipSpace();
      if (!Peek(':')) return false;
      ++i_;
      if (e) e->Colon();
      if (!Value(e, depth + 1)) return false;
      SkipSpace();
      if (Peek('}')) break;
      if (!Peek(',')) return false;
      ++i_;
    }
    // Steps past the '}' that Peek found.
    ++i_;
    if (e) e->Close('}', false);
    return true;
  }

  bool Array(Emitter* e, int depth) {
    ++i_;
    if (e) e->Open('[');
    SkipSpace();
    if (Peek(']')) {
      ++i_;
      if (e) e->Close(']', true);
      return true;
    }
    for (bool first = true;; first = false) {
      if (e) e->BeforeItem(first);
      if (!Value(e, depth + 1)) return false;
      SkipSpace();
      if (Peek(']')) break;
      if (!Peek(',')) return false;
      ++i_;
    }
    ++i_;
    if (e) e->Close(']', false);
    return true;
  }

  void SkipSpace() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Peek(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool AtEnd() const { return i_ >= t_.size(); }
  size_t pos() const { return i_; }
  void set_pos(size_t p) { i_ = p; }
  std::string_view last_string() const { return last_string_; }

 private:
  static constexpr int kMaxDepth = 1000;

  bool Digits() {
    size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string_view last_string_;
};

// Exactly one value, followed only by whitespace.
bool ValidJSON(std::string_view text) {
  Scanner s(text);
  if (!s.Value(nullptr, 0)) return false;
  s.SkipSpace();
  return s.AtEnd();
}

// `| 0x20` folds 'A' to 'F' into lower case; callers only pass characters the scanner has checked
// with isxdigit.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Decodes a valid string literal (quotes included) as Go does: a lone surrogate and an
// invalid byte become U+FFFD.
std::string Unquote(std::string_view lit) {
  std::string out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      size_t n;
      char32_t r = DecodeRune(s.substr(i), &n);
      if (r == kReplacementChar && n == 1) {
        AppendRune(&out, r);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char esc = s[i + 1];
    i += 2;
    switch (esc) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const auto hex4 = [&](size_t at) {
          char32_t v = 0;
          for (size_t k = 0; k < 4; ++k) v = (v << 4) | HexValue(s[at + k]);
          return v;
        };
        char32_t r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          char32_t lo = hex4(i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        AppendRune(&out, r);
        break;
      }
      default:
        out.push_back(esc);
    }
  }
  return out;
}

void EncodeTo(const Value& v, Emitter* e) {
  std::string& out = e->out();
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null");
      break;
    case Value::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      break;
    case Value::Kind::kInt:
      out.append(std::to_string(v.AsInt()));
      break;
    case Value::Kind::kUint:
      out.append(std::to_string(v.AsUint()));
      break;
    case Value::Kind::kDouble:
      out.append(v.is_float32() ? FormatFloat32(static_cast<float>(v.AsDouble()))
                                : FormatDouble(v.AsDouble()));
      break;
    case Value::Kind::kString:
      AppendQuoted(&out, v.AsString());
      break;
    // Raw text that is not valid JSON is encoded as null; valid text is re-laid out into the
    // current layout.
    case Value::Kind::kRaw: {
      Scanner s(v.AsString());
      if (ValidJSON(v.AsString())) {
        (void)s.Value(e, 0);
      } else {
        out.append("null");
      }
      break;
    }
    case Value::Kind::kArray: {
      e->Open('[');
      bool first = true;
      for (const Value& item : v.items()) {
        e->BeforeItem(first);
        first = false;
        EncodeTo(item, e);
      }
      // `first` is still true only when no item was written, which gives "[]" or "{}" with no
      // newline.
      e->Close(']', first);
      break;
    }
    case Value::Kind::kObject: {
      e->Open('{');
      bool first = true;
      for (const Member& m : v.members()) {
        e->BeforeItem(first);
        first = false;
        AppendQuoted(&out, m.key);
        e->Colon();
        EncodeTo(m.value, e);
      }
      e->Close('}', first);
      break;
    }
  }
}

}  // namespace

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

Value Value::Raw(std::string text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.s_ = std::move(text);
  return v;
}

Value Value::Float32(float f) {
  Value v(static_cast<double>(f));
  v.f32_ = true;
  return v;
}

Value Value::StringArray(const std::vector<std::string>& items) {
  Value v = Array();
  for (const std::string& s : items) v.Append(s);
  return v;
}

// Integers above 2^53 in magnitude may round in the conversion.
double Value::AsDouble() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kUint:
      return static_cast<double>(u_);
    default:
      return d_;
  }
}

Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

// An existing key keeps its position and gets the new value; a new key is appended, so insertion
// order is the output order.
Value& Value::Set(std::string_view key, Value v) {
  for (Member& m : members_) {
    if (m.key == key) {
      m.value = std::move(v);
      return *this;
    }
  }
  members_.push_back(Member{std::string(key), std::move(v)});
  return *this;
}

// Searches from the end, so when keys repeat, the last member wins.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindField(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

// Removes every member with this key; the result tells whether any existed.
bool Value::Erase(std::string_view key) {
  auto it = std::remove_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.key == key; });
  bool found = it != members_.end();
  members_.erase(it, members_.end());
  return found;
}

// The sort is stable and by byte order, so members with equal keys keep their relative order.
Value& Value::SortKeys() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  return *this;
}

size_t Value::size() const { return kind_ == Kind::kArray ? items_.size() : members_.size(); }

std::string Encode(const Value& v) {
  Emitter e(false);
  EncodeTo(v, &e);
  return std::move(e.out());
}

std::string EncodeIndent(const Value& v) {
  Emitter e(true);
  EncodeTo(v, &e);
  return std::move(e.out());
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

namespace {

// to_chars with no precision gives the shortest text that reads back to the same value. Values
// below 1e-6 or at 1e21 and above use scientific form, other values use fixed form, and NaN or
// infinity give "null".
template <typename F>
std::string FormatShortest(F d) {
  if (!std::isfinite(d)) return "null";
  F abs = std::fabs(d);
  bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  size_t n = out.size();
  // Go writes e-07 as e-7.
  if (exp && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

}  // namespace

std::string FormatDouble(double d) { return FormatShortest(d); }

// Formatting in float keeps the text shortest for the float itself: 0.1f gives "0.1" rather than
// the digits of its widened double.
std::string FormatFloat32(float f) { return FormatShortest(f); }

Result<std::string> Reformat(std::string_view text, bool indent) {
  if (!ValidJSON(text)) return Error("json: invalid JSON text");
  Emitter e(indent);
  Scanner s(text);
  (void)s.Value(&e, 0);
  return std::move(e.out());
}

// Splits a top-level object into members whose values stay as their original text in Raw values,
// with keys unquoted. A repeated key keeps its first position and takes the last value. The ':'
// and ',' skips rely on the ValidJSON pass.
Result<std::vector<Member>> SplitObject(std::string_view text) {
  if (!ValidJSON(text)) return Error("json: invalid JSON text");
  Scanner s(text);
  s.SkipSpace();
  if (!s.Peek('{')) return Error("json: cannot unmarshal non-object into map");
  s.set_pos(s.pos() + 1);
  std::vector<Member> out;
  s.SkipSpace();
  if (s.Peek('}')) return out;
  while (true) {
    s.SkipSpace();
    (void)s.String(nullptr);
    std::string key = Unquote(s.last_string());
    s.SkipSpace();
    s.set_pos(s.pos() + 1);  // ':'
    s.SkipSpace();
    size_t start = s.pos();
    (void)s.Value(nullptr, 1);
    Value raw = Value::Raw(std::string(text.substr(start, s.pos() - start)));
    auto same = std::find_if(out.begin(), out.end(), [&](const Member& m) { return m.key == key; });
    if (same != out.end()) {
      same->value = std::move(raw);
    } else {
      out.push_back(Member{std::move(key), std::move(raw)});
    }
    s.SkipSpace();
    if (s.Peek('}')) break;
    s.set_pos(s.pos() + 1);  // ','
  }
  return out;
}

}  // namespace vorkel::platform::json
