/*
 * Tests for the Regexp wrapper: compile errors and their messages, full and partial matching and
 * Find, subjects with invalid UTF-8, submatches, FindAll with and without a limit, and ReplaceAll
 * with "$" expansion that follows Go's rules.
 */
#include "platform/regex/regex.h"

#include <gtest/gtest.h>

namespace vorkel::platform::regex {
namespace {

const Regexp& StemPattern() {
  // A function-local static, compiled once on first use and shared by later calls.
  static const Regexp kStem = Regexp::MustCompile(R"(^[a-z0-9][a-z0-9-]*$)");
  return kStem;
}

TEST(Regexp, MatchesAndCompileErrors) {
  EXPECT_TRUE(StemPattern().FullMatch("about-us"));
  EXPECT_FALSE(StemPattern().FullMatch("About"));
  Regexp digits = *Regexp::Compile(R"(\d+)");
  EXPECT_TRUE(digits.PartialMatch("port 8282"));
  EXPECT_FALSE(digits.FullMatch("port 8282"));
  EXPECT_EQ(digits.Find("a12b345"), "12");
  // Find returns an empty string when there is no match.
  EXPECT_EQ(digits.Find("none"), "");

  Result<Regexp> bad = Regexp::Compile("(a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "error parsing regexp: missing closing ): `(a`");
  EXPECT_EQ(Regexp::Compile("a**").error().message(),
            "error parsing regexp: invalid nested repetition operator: `**`");
}

TEST(Regexp, InvalidUTF8SubjectStillMatches) {
  // RE2 alone would not match the invalid byte with [^>] or ".".
  Regexp tag = *Regexp::Compile(R"(^<p>[^>]*</p>$)");
  EXPECT_TRUE(tag.FullMatch("<p>\xff\xe6\x97</p>"));
  Regexp any = *Regexp::Compile(R"(a.b)");
  // The invalid byte matches "." and comes back in the result as the replacement character.
  EXPECT_EQ(any.Find("xa\xff"
                     "bx"),
            "a\ufffdb");
}

TEST(Regexp, SubmatchesAndSuccessiveMatches) {
  Regexp alt = *Regexp::Compile(R"((a)|(b))");
  // A group that did not take part yields "" in its slot, and no match at all yields an empty
  // vector.
  EXPECT_EQ(alt.FindSubmatch("xb"), (std::vector<std::string>{"b", "", "b"}));
  EXPECT_TRUE(alt.FindSubmatch("xyz").empty());
  EXPECT_EQ(alt.NumSubexp(), 2);

  Regexp star = *Regexp::Compile("a*");
  // The empty matches come at position 0 and at the end, with "aaa" between them. No empty match
  // follows right after "aaa". A limit of 2 stops after the first two results.
  EXPECT_EQ(star.FindAll("baaab"), (std::vector<std::string>{"", "aaa", ""}));
  EXPECT_EQ(star.FindAll("baaab", 2), (std::vector<std::string>{"", "aaa"}));
  Regexp kv = *Regexp::Compile(R"((\w+)=(\w*))");
  auto all = kv.FindAllSubmatch("a=1&b=&c");
  ASSERT_EQ(all.size(), 2u);
  // "c" has no "=" and does not match, while "b=" matches with an empty second group.
  EXPECT_EQ(all[1], (std::vector<std::string>{"b=", "b", ""}));
}

TEST(Regexp, ReplaceAllLikeGo) {
  struct Case {
    std::string pattern, subject, repl, want;
  } cases[] = {
      {"a*", "baaab", "X", "XbXbX"},
      {R"((?P<k>\w+)=(\w+))", "a=1, b=2", "$2:${k}$$", "1:a$, 2:b$"},
      {R"((\w+))", "ab cd", "$1x|${1}x", "|abx |cdx"},
      {R"(\s+)", "a \t b\u3000c", " ", "a b\u3000c"},
      {"x", "abc", "-", "abc"},
      {"$", "ab", "!", "ab!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.subject);
    EXPECT_EQ(Regexp::Compile(c.pattern)->ReplaceAll(c.subject, c.repl), c.want);
  }
  // The literal variant inserts "$1" as it stands, without expansion.
  EXPECT_EQ(Regexp::Compile("b")->ReplaceAllLiteral("abc", "$1"), "a$1c");
}

}  // namespace
}  // namespace vorkel::platform::regex
