/*
 * Converts DateTime to and from Unix seconds in the local time zone, formats and compares Values,
 * and turns them into int64 without failing: an input with no int64 reading gives 0. ValueToInt64
 * picks by kind. It truncates floats through TruncateToInt64, parses text through ParseBase10Int64
 * and reaches other kinds through ToText.
 */
#include "platform/mysql/value.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/base/format.h"
#include "platform/base/text.h"

namespace vorkel::platform::mysql {

DateTime DateTime::FromUnix(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // Reads the local time zone; microsecond is not set here.
  localtime_r(&t, &tm);
  DateTime d;
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  return d;
}

int64_t DateTime::Unix() const {
  // The all-zero date gives 0 instead of going to mktime.
  if (year == 0 && month == 0 && day == 0) return 0;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies at that wall-clock time.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

std::string DateTime::ToString() const {
  std::string s = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  // Microseconds appear only when nonzero; for example, 250 adds ".000250".
  if (microsecond != 0) s += Sprintf(".%06d", microsecond);
  return s;
}

namespace {

// Go-like %v of a float32: the shortest digits that read back as the same float.
std::string FormatFloat32(float f) {
  char buf[32];
  // Tries 1 to 9 significant digits; 9 always reads back exactly for a float. For example, 0.1f
  // stops at "0.1", so FormatFloatV gets the double 0.1 rather than the widened
  // 0.10000000149011612.
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(f));
    if (strtof(buf, nullptr) == f) break;
  }
  return FormatFloatV(strtod(buf, nullptr));
}

}  // namespace

Value Value::Bytes(std::string b) {
  // Bytes share the text storage and differ only in kind.
  Value v(std::move(b));
  v.kind_ = Kind::kBytes;
  return v;
}

std::string Value::ToText() const {
  switch (kind_) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kInt64:
      return Sprintf("%d", i_);
    case Kind::kUint64:
      return Sprintf("%d", u_);
    case Kind::kFloat32:
      return FormatFloat32(f_);
    case Kind::kFloat64:
      return FormatFloatV(d_);
    case Kind::kText:
    case Kind::kBytes:
      return s_;
    case Kind::kDateTime:
      return t_.ToString();
  }
  return "";
}

bool Value::operator==(const Value& other) const {
  // Kinds must match, so int64 1 and uint64 1 are unequal; bool and int64 share i_.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
    case Kind::kInt64:
      return i_ == other.i_;
    case Kind::kUint64:
      return u_ == other.u_;
    case Kind::kFloat32:
      return f_ == other.f_;
    case Kind::kFloat64:
      return d_ == other.d_;
    case Kind::kText:
    case Kind::kBytes:
      return s_ == other.s_;
    case Kind::kDateTime:
      return t_ == other.t_;
  }
  return false;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt64:
      return "int64";
    case Value::Kind::kUint64:
      return "uint64";
    case Value::Kind::kFloat32:
      return "float32";
    case Value::Kind::kFloat64:
      return "float64";
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kBytes:
      return "bytes";
    case Value::Kind::kDateTime:
      return "datetime";
  }
  return "?";
}

// Takes an optional sign, then decimal digits only. Empty, sign-only, any other character or a
// value out of range gives 0. For example, "+12" gives 12, while "12a" and " 12" give 0.
int64_t ParseBase10Int64(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return 0;
  uint64_t v = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return 0;
    uint64_t next = v * 10 + static_cast<uint64_t>(s[j] - '0');
    if (next / 10 != v) return 0;  // out of range
    v = next;
  }
  // A minus sign allows magnitudes up to 2^63, so "-9223372036854775808" gives INT64_MIN.
  if (s[0] == '-') return v > uint64_t{1} << 63 ? 0 : static_cast<int64_t>(0 - v);
  return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
}

namespace {

int64_t TruncateToInt64(double d) {
  // Outside int64 the cast is undefined; such a value stands for no integer.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

int64_t ValueToInt64(const Value* v, bool trim_text) {
  if (v == nullptr) return 0;
  auto parse = [trim_text](std::string_view text) {
    return ParseBase10Int64(trim_text ? TrimSpace(text) : text);
  };
  switch (v->kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kInt64:
      return v->int64();
    case Value::Kind::kUint64:
      // Values above INT64_MAX wrap, so 18446744073709551615 gives -1.
      return static_cast<int64_t>(v->uint64());
    case Value::Kind::kFloat32:
      return TruncateToInt64(v->float32());
    case Value::Kind::kFloat64:
      return TruncateToInt64(v->float64());
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return parse(v->text());
    // Only bool and datetime reach this branch. Their texts ("true", "false" or "YYYY-MM-DD ...")
    // hold non-digits, so the result is 0.
    default:
      return parse(v->ToText());
  }
}

}  // namespace vorkel::platform::mysql
