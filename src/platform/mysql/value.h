// Values that travel to and from MySQL: statement arguments and result columns.
//
// A Value is one of: null, bool (arguments only), signed or unsigned 64-bit integer, 32-bit
// or 64-bit float, text, bytes, or a local date-time. Result columns come back as the kinds
// Pool documents (pool.h); bool never comes back. Values are plain copyable data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorkel::platform::mysql {

// A wall-clock date and time as the server stores it, read and written in the local time
// zone of this machine (no conversion on the way).
struct DateTime {
  int year = 0;
  int month = 0;  // 1..12, 0 in a zero date
  int day = 0;    // 1..31, 0 in a zero date
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  // The local date-time of Unix second `unix`.
  static DateTime FromUnix(int64_t unix);
  // Unix seconds of this local date-time (mktime rules); 0 for a zero date.
  int64_t Unix() const;
  // "2006-01-02 15:04:05", with ".000001" style microseconds when they are not zero.
  std::string ToString() const;

  bool operator==(const DateTime&) const = default;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt64, kUint64, kFloat32, kFloat64, kText, kBytes, kDateTime };

  Value() = default;                                    // null
  Value(std::nullptr_t) {}                              // NOLINT
  Value(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0) {}  // NOLINT
  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, char>>>
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt64;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint64;
      u_ = static_cast<uint64_t>(v);
    }
  }
  Value(float v) : kind_(Kind::kFloat32), f_(v) {}                // NOLINT
  Value(double v) : kind_(Kind::kFloat64), d_(v) {}               // NOLINT
  Value(std::string s) : kind_(Kind::kText), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::kText), s_(s) {}        // NOLINT
  Value(const char* s) : kind_(Kind::kText), s_(s) {}             // NOLINT
  Value(const DateTime& t) : kind_(Kind::kDateTime), t_(t) {}     // NOLINT

  // A byte string (bound as a BLOB; binary columns read as bytes).
  static Value Bytes(std::string b);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // The payload of the matching kind; a mismatched kind gives a zero value.
  bool boolean() const { return kind_ == Kind::kBool && i_ != 0; }
  int64_t int64() const { return kind_ == Kind::kInt64 ? i_ : 0; }
  uint64_t uint64() const { return kind_ == Kind::kUint64 ? u_ : 0; }
  float float32() const { return kind_ == Kind::kFloat32 ? f_ : 0; }
  double float64() const { return kind_ == Kind::kFloat64 ? d_ : 0; }
  // Text and bytes alike; "" for other kinds.
  const std::string& text() const { return s_; }
  const DateTime& datetime() const { return t_; }

  // The default text form: "" for null, "true"/"false", decimal integers, shortest float
  // digits, the text or bytes as they are, DateTime::ToString.
  std::string ToText() const;

  // Same kind and same payload (floats compare by value).
  bool operator==(const Value& other) const;

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  float f_ = 0;
  double d_ = 0;
  std::string s_;
  DateTime t_;
};

// Positional arguments of one statement, bound to its "?" placeholders in order.
using Args = std::vector<Value>;

// One result row: values in column order.
using Row = std::vector<Value>;

// A whole result: column names as the server names them, and the rows.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// What a statement without a result set reports.
struct ExecResult {
  int64_t affected_rows = 0;
  int64_t last_insert_id = 0;
};

// A short name of a kind for messages and test output ("int64", "text", ...).
std::string_view KindName(Value::Kind kind);

// A base-10 signed 64-bit integer ("+"/"-" allowed); 0 for anything else or out of range.
int64_t ParseBase10Int64(std::string_view s);

// The integer a row value stands for: null (or nullptr) 0; integers themselves; floats
// truncated toward zero (0 when not finite or out of range); text and bytes parsed with
// ParseBase10Int64, trimmed first when `trim_text`; any other kind through its text form.
int64_t ValueToInt64(const Value* v, bool trim_text = false);

}  // namespace vorkel::platform::mysql
