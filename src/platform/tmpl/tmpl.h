// The HTML template engine: named templates in one namespace, a function map, and
// contextual auto-escaping decided when the set is built.
//
// Syntax: {{define "n"}}…{{end}}, {{template "n" pipeline}}, {{block "n" pipeline}}…{{end}},
// if / else if / else, range (lists; maps in key order; `$i, $v :=`; else), with / else,
// variables ($x := …, $x = …, $), comments {{/* … */}}, trim markers {{- and -}},
// field and key chains (.A.B, $x.A, (pipeline).A), pipelines with `|`, parenthesised calls,
// text/integer/float/bool literals and the built-ins eq ne lt le gt ge and or not len index
// printf. Each output action is escaped for the HTML context it sits in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::tmpl {

// A template value. Immutable and cheap to copy (text, lists and maps are shared), so one
// value may be read from many threads at once.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kList, kMap, kSafeHTML, kSafeScript };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;                                    // null
  Value(std::nullptr_t) {}                              // NOLINT
  Value(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(double v) : kind_(Kind::kDouble), d_(v) {}                // NOLINT
  Value(const char* s) : Value(std::string(s)) {}                 // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}            // NOLINT
  Value(std::string s);                                           // NOLINT
  Value(List list);                                               // NOLINT
  Value(Map map);                                                 // NOLINT

  // A map shared with the caller, which must not change it while any value refers to it.
  static Value SharedMap(std::shared_ptr<const Map> map);

  // Markup inserted unchanged in HTML text (escaped like text everywhere else).
  static Value SafeHTML(std::string html);
  // Script text inserted unchanged as a JS value (escaped like text everywhere else).
  static Value SafeScript(std::string script);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // True for text and the two safe kinds.
  bool is_stringlike() const {
    return kind_ == Kind::kText || kind_ == Kind::kSafeHTML || kind_ == Kind::kSafeScript;
  }

  // Accessors; each REQUIRES the matching kind (text() accepts the safe kinds too).
  bool boolean() const { return i_ != 0; }
  int64_t integer() const { return i_; }
  double real() const { return d_; }
  const std::string& text() const;
  const List& list() const;
  const Map& map() const;

  // The value under `key` of a map; nullptr when absent or when this is no map.
  const Value* Find(std::string_view key) const;

  // Truth as conditions see it: false for null, false, 0, 0.0 and empty text, list or map.
  bool Truth() const;

  // Default text form: "" for null, true/false, decimal integers, shortest doubles,
  // text as it is, lists as "[a b]", maps as "map[k:v]".
  std::string ToString() const;

  // The name of the kind, for error messages ("int", "string", "map", …).
  std::string_view KindName() const;

  // The same value without a share in what it points to: copying it costs no reference
  // count. REQUIRES that this value outlives the result and all copies of it; the engine
  // uses it for the literals of a set while the set executes.
  Value Borrowed() const {
    Value v;
    v.kind_ = kind_;
    v.i_ = i_;
    v.d_ = d_;
    v.p_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), p_.get());
    return v;
  }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::shared_ptr<const void> p_;  // std::string, List or Map by kind
};

// Compact JSON of `v`: maps as objects in key order, lists as arrays, the safe kinds as
// strings; "<", ">", "&", U+2028 and U+2029 written as \u escapes and invalid UTF-8 as
// U+FFFD, so the result can stand inside a <script> element. Fails for NaN and infinities.
Result<std::string> ToJSON(const Value& v);

// A template function. It receives the evaluated arguments (a piped value comes last);
// an Error ends the execution of the template with that error as the cause. Sets run on
// many threads at once, so a function must be safe to call concurrently.
using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

namespace detail {
struct SetData;
}

// A parsed and escaped template set. Immutable: Execute may run from any number of threads
// at once. Build one with SetBuilder.
class Set {
 public:
  // Executes the template `name` with `data` as dot and $. Fails when the name is not
  // defined, when the template ends inside a tag, attribute or script, when a function
  // returns an error (kept as the cause), and on run-time type errors (a field of a
  // non-map, an index out of range, a built-in given the wrong kinds). Errors read
  // "template: <file>:<line>: executing \"<name>\": <what>". Output of a failed run is
  // discarded.
  Result<std::string> Execute(std::string_view name, const Value& data) const;

  // True when `name` is defined.
  bool Has(std::string_view name) const;

  explicit Set(std::shared_ptr<const detail::SetData> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<const detail::SetData> data_;
};

// Collects template files into one namespace and escapes them into a Set.
// Not thread-safe; use one builder on one thread.
class SetBuilder {
 public:
  explicit SetBuilder(FuncMap funcs);
  ~SetBuilder();
  SetBuilder(const SetBuilder&) = delete;
  SetBuilder& operator=(const SetBuilder&) = delete;

  // Parses `text`, naming `file` in errors. Every {{define}} joins the namespace, a later
  // definition of a name replacing an earlier one; content outside any define that is not
  // blank becomes the template named `file`. Errors read "template: <file>:<line>: <what>",
  // for syntax errors, unknown functions ("function \"x\" not defined") and unknown
  // variables. After an error the builder keeps what earlier calls added.
  Result<void> Parse(std::string_view file, std::string_view text);

  // Reads the file at `path` whole and parses it under that name; a read failure gives
  // "template: open <path>: <reason>".
  Result<void> ParseFile(const std::string& path);

  // Escapes every template for the HTML around its actions and returns the finished set.
  // Fails, naming file and line, for an action inside a tag name, an attribute name, an
  // unquoted attribute value, an HTML or JS comment or a JS template literal, or right
  // after an unfinished character reference in an attribute; for branches that end in
  // different contexts; for script whose meaning depends on a branch (a "/" that could
  // divide or start a regular expression, a "-->" that may start a line) or that the
  // escaper cannot follow (a quote, slash or brace inside ${…}); for a recursive template
  // whose end context cannot be computed; and for a call of an undefined template.
  Result<std::shared_ptr<const Set>> Build() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the files in order into one set with `funcs` (a convenience over SetBuilder).
Result<std::shared_ptr<const Set>> ParseFiles(FuncMap funcs, std::span<const std::string> paths);

}  // namespace vorkel::platform::tmpl
