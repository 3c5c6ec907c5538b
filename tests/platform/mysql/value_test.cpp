/*
 * Unit tests for Value's text forms and its kind-sensitive equality, DateTime's conversion to and
 * from Unix time in the local zone, parsing of the server's date-time text, and ValueToInt64's
 * coercion of every kind, including the inputs it turns into 0.
 */
#include "platform/mysql/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/mysql/convert_internal.h"

namespace vorkel::platform::mysql {
namespace {

// A null Value prints as an empty string and true prints as "true". The 40 microseconds are padded
// to six digits.
TEST(Value, TextForms) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value(), ""},
      {Value(true), "true"},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(0.1f), "0.1"},  // float32 digits, not those of its double widening
      {Value(0.1), "0.1"},
      {Value(1e21), "1e+21"},
      {Value("text"), "text"},
      {Value::Bytes(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {Value(DateTime{2024, 2, 29, 1, 2, 3, 40}), "2024-02-29 01:02:03.000040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.value.ToText(), c.want);
  }
  // Equality compares kinds as well as content: the text "1" differs from the integer 1, and text
  // differs from bytes with the same content.
  EXPECT_NE(Value("1"), Value(int64_t{1}));
  EXPECT_NE(Value("x"), Value::Bytes("x"));
}

TEST(DateTime, ConvertsInTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "CST-8", 1);  // UTC+8 without daylight saving
  // tzset makes the changed TZ visible to the local-time conversions. The original value is
  // restored afterwards, or TZ is unset if it was absent, so other tests keep their zone.
  tzset();
  // At UTC+8, Unix time 0 is 08:00 local time on 1970-01-01.
  EXPECT_EQ(DateTime::FromUnix(0), (DateTime{1970, 1, 1, 8, 0, 0, 0}));
  EXPECT_EQ((DateTime{2024, 3, 1, 0, 0, 1, 0}).Unix(), 1709222401);
  EXPECT_EQ(DateTime::FromUnix(1709222401).Unix(), 1709222401);
  EXPECT_EQ(DateTime{}.Unix(), 0);  // the zero date
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A short fraction is scaled to microseconds, so ".5" becomes 500000. The all-zero server date
// parses to a default DateTime.
TEST(DateTime, ParsesServerText) {
  struct Case {
    const char* text;
    DateTime want;
  } cases[] = {
      {"2024-05-06", {2024, 5, 6, 0, 0, 0, 0}},
      {"2024-05-06 07:08:09", {2024, 5, 6, 7, 8, 9, 0}},
      {"2024-05-06 07:08:09.5", {2024, 5, 6, 7, 8, 9, 500000}},
      {"2024-05-06 07:08:09.123456", {2024, 5, 6, 7, 8, 9, 123456}},
      {"0000-00-00 00:00:00", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::ParseDateTimeText(c.text), c.want);
  }
}

}  // namespace
}  // namespace vorkel::platform::mysql

namespace vorkel::platform::mysql {
namespace {

// Anything that is not an integer in range gives 0: a huge double, NaN, text past INT64_MAX and
// text with trailing letters. Doubles truncate toward zero, so -3.9 becomes -3. Blanks are
// stripped only when trim is set, bytes parse like text, and a null pointer gives 0.
TEST(ValueToInt64, CoercesEveryKindAndRefusesWhatIsNoInteger) {
  struct Case {
    const char* name;
    Value value;
    bool trim;
    int64_t want;
  } cases[] = {
      {"null", Value(), false, 0},
      {"int", Value(int64_t{-42}), false, -42},
      {"double truncates", Value(-3.9), false, -3},
      {"huge double", Value(1e300), false, 0},
      {"nan", Value(std::nan("")), false, 0},
      {"text", Value(std::string("9223372036854775807")), false, INT64_MAX},
      {"text out of range", Value(std::string("99999999999999999999")), false, 0},
      {"text min", Value(std::string("-9223372036854775808")), false, INT64_MIN},
      {"blanks kept", Value(std::string(" 7 ")), false, 0},
      {"blanks trimmed", Value(std::string(" 7 ")), true, 7},
      {"not a number", Value(std::string("7x")), true, 0},
      {"bytes", Value::Bytes("15"), false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueToInt64(&c.value, c.trim), c.want);
  }
  EXPECT_EQ(ValueToInt64(nullptr), 0);
}

}  // namespace
}  // namespace vorkel::platform::mysql
