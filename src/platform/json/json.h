// JSON values, writing and reading with Go's encoding/json conventions.
//
// Writing: object members keep the order they were set in (records write their fields in
// their own order; call SortKeys() where a map is written). Strings escape `<` `>` `&`,
// U+2028 and U+2029 as \u003c \u003e \u0026 \u2028 \u2029 and write each invalid UTF-8
// byte as \ufffd. Doubles use the shortest form, exponent form only below 1e-6 or from
// 1e21 (1e-7, 1e+21); integers are exact. Null and an empty array stay distinct.
//
// Reading: Parse builds a Value; the Get* accessors read one member with strict types
// (a number where text is expected is an error naming the key), leave the output as it
// was when the member is absent or null, and match keys as Go does (exact, else
// case-insensitive; the last matching member wins). Unknown members are ignored.
//
// Values are plain data: not thread-safe to mutate, safe to read from many threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::json {

struct Member;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject, kRaw };

  Value() = default;
  Value(std::nullptr_t) {}                      // NOLINT
  Value(bool b) : kind_(Kind::kBool), b_(b) {}  // NOLINT
  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  Value(double d) : kind_(Kind::kDouble), d_(d) {}                  // NOLINT
  Value(const char* s) : kind_(Kind::kString), s_(s) {}             // NOLINT
  Value(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::kString), s_(s) {}        // NOLINT

  static Value Array();
  static Value Object();
  // Pre-encoded JSON text, written re-indented (or compacted) with the escapes above but
  // otherwise unchanged: numbers keep their exact text. REQUIRES: `text` is valid JSON.
  static Value Raw(std::string text);
  // An array of strings; an empty vector gives [] (use Value() for null).
  static Value StringArray(const std::vector<std::string>& items);
  // A 32-bit float, written in the shortest form that reads back as that float ("0.1").
  static Value Float32(float f);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_float32() const { return f32_; }
  bool is_number() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kDouble;
  }

  // Scalar access. REQUIRES the matching kind (AsDouble: any number).
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsDouble() const;
  // The text of a string, or the JSON text of a raw value.
  const std::string& AsString() const { return s_; }

  // Arrays. REQUIRES: is_array().
  Value& Append(Value v);
  const std::vector<Value>& items() const { return items_; }

  // Objects. REQUIRES: is_object(). Set replaces a member of the same key where it stands,
  // else appends; returns *this so records read as a chain of Set calls.
  Value& Set(std::string_view key, Value v);
  // The last member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;
  // The member Go would decode into a field named `key`: the last exact or
  // case-insensitive match. nullptr when none.
  const Value* FindField(std::string_view key) const;
  // Removes every member with this key; true when one was there.
  bool Erase(std::string_view key);
  // Sorts members by the bytes of their keys (stable).
  Value& SortKeys();
  const std::vector<Member>& members() const { return members_; }

  // Elements or members.
  size_t size() const;

 private:
  friend class ValueBuilder;

  Kind kind_ = Kind::kNull;
  bool b_ = false;
  bool f32_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Compact form, as replies are sent.
std::string Encode(const Value& v);
// Two-space indentation, as files are written (no trailing line feed; add one where the
// file wants it). Empty arrays and objects stay "[]" and "{}".
std::string EncodeIndent(const Value& v);
// One string literal with the escapes above.
std::string Quote(std::string_view s);
// Go's shortest double form as used in JSON; NaN and infinities give "null".
std::string FormatDouble(double d);
std::string FormatFloat32(float f);

struct ParseOptions {
  // Skip a leading UTF-8 byte-order mark instead of refusing it.
  bool skip_bom = false;
};

// Parses one JSON document (white space around it allowed). Invalid UTF-8 inside strings
// becomes U+FFFD. Fails with the position and reason on bad syntax, trailing data, a
// refused byte-order mark or nesting deeper than 1000 levels (which bounds the stack).
Result<Value> Parse(std::string_view text, ParseOptions options = {});

// Member accessors for record loaders. `obj` must be an object or null (null reads as
// empty). Absent or null members leave *out unchanged; a member of the wrong type fails
// with e.g. `json: cannot unmarshal number into field "name" of type string`.
Result<void> GetString(const Value& obj, std::string_view key, std::string* out);
Result<void> GetBool(const Value& obj, std::string_view key, bool* out);
Result<void> GetInt(const Value& obj, std::string_view key, int64_t* out);
Result<void> GetInt(const Value& obj, std::string_view key, int* out);
Result<void> GetDouble(const Value& obj, std::string_view key, double* out);
// Null gives std::nullopt (like a Go *bool); absent leaves *out unchanged.
Result<void> GetOptionalBool(const Value& obj, std::string_view key, std::optional<bool>* out);
// Null clears *out; elements must all be strings.
Result<void> GetStringList(const Value& obj, std::string_view key, std::vector<std::string>* out);
// An object of strings; null clears *out.
Result<void> GetStringMap(const Value& obj, std::string_view key,
                          std::map<std::string, std::string>* out);
// Sets *out to the member object, or nullptr when absent or null; fails when the member is
// not an object.
Result<void> GetObject(const Value& obj, std::string_view key, const Value** out);
// Fails unless `v` is an object or null, naming `what` (e.g. the record's name).
Result<void> ExpectObject(const Value& v, std::string_view what);

// Token-level tools that keep raw values' text.

// Re-indents JSON text with two spaces per level (compact when `indent` is false), keeping
// every token's text; escapes < > & U+2028 U+2029 inside strings. Fails on invalid JSON
// and, as Parse, past 1000 levels of nesting.
Result<std::string> Reformat(std::string_view text, bool indent = true);

// Splits an object's text into its members, each value kept as its exact raw text. Keys
// are decoded; a later duplicate replaces an earlier one where the earlier stood. Fails
// when `text` is not one valid JSON object.
Result<std::vector<Member>> SplitObject(std::string_view text);

}  // namespace vorkel::platform::json
