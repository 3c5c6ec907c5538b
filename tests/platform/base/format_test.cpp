/*
 * Checks the printf-style formatter, including the %v, %q and %w verbs and the visible markers it
 * writes for missing, extra or mistyped arguments. It also checks Error, where wrapping with %w
 * keeps a cause that Is can match, and Result, which holds either a value or an Error.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace vorkel::platform {
namespace {

TEST(Sprintf, VerbsAndFlags) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%04d-%02d", 7, 3), "0007-03"},
      {Sprintf("%-5s|%5s|", "ab", "cd"), "ab   |   cd|"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%v %v %v", true, 3.5, int64_t{-9}), "true 3.5 -9"},
      {Sprintf("%.2f %6.1f", 3.14159, 2.25), "3.14    2.2"},
      {Sprintf("%x %X", 255, "hi"), "ff 6869"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v %v", 1e6, 123456.0, 0.0001), "1e+06 123456 0.0001"},
      {Sprintf("%d", -2147483648LL), "-2147483648"},
      {Sprintf("%05.1f", -2.5), "-02.5"},
      {Sprintf("%.3s", "日本語です"), "日本語"},
  };
  // Notable cases: %X of a string gives its bytes in hex, %6.1f rounds 2.25 to even as 2.2, %v
  // uses the shortest form so 1e6 prints as 1e+06, and %.3s counts characters, not bytes.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MistakesRenderVisibly) {
  // Each mistake writes a marker naming the verb and, where there is one, the argument's type and
  // value.
  EXPECT_EQ(Sprintf("%s and %d", "x"), "x and %!d(MISSING)");
  EXPECT_EQ(Sprintf("%s", "x", 3), "x%!(EXTRA int=3)");
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
}

TEST(Error, WrapKeepsCause) {
  Error root("connection refused");
  Error wrapped = Wrap("mysql ping: %w", root);
  EXPECT_EQ(wrapped.message(), "mysql ping: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.Is(root));
  // Is matches the wrapped error itself, not its text, so a new error with the same message does
  // not match.
  EXPECT_FALSE(Error("connection refused").Is(root));
  // %v prints the message but does not attach the cause.
  EXPECT_EQ(Errorf("x: %v", root).cause(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<std::string> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Result<void> done = Ok();
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace vorkel::platform
