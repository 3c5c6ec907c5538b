#include "platform/mysql/value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/mysql/convert_internal.h"

namespace vorkel::platform::mysql {
namespace {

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
  EXPECT_NE(Value("1"), Value(int64_t{1}));
  EXPECT_NE(Value("x"), Value::Bytes("x"));
}

TEST(DateTime, ConvertsInTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "CST-8", 1);  // UTC+8 without daylight saving
  tzset();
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
