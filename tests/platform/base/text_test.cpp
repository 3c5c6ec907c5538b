/*
 * Tests the string helpers against the Unicode and Go rules they follow: trimming by the
 * White_Space property, rune counting and repair of invalid UTF-8, cutting at character
 * boundaries, lower-casing and case folding, and splitting, joining and replacing.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

namespace vorkel::platform {
namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, left, right;
  } cases[] = {
      {"\u3000 ab \u00a0", "ab", "ab \u00a0", "\u3000 ab"},
      {"\t\n\v\f\r x\u0085", "x", "x\u0085", "\t\n\v\f\r x"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680y", "y", "y",
       "\u2000\u200a\u2028\u2029\u202f\u205f\u1680y"},
      // Not White_Space: zero-width space, BOM, invalid bytes.
      {"\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff"},
      {" \xff \xc3", "\xff \xc3", "\xff \xc3", " \xff \xc3"},
      {"\u00a0\u3000", "", "", ""},
  };
  // U+0085, no-break and ideographic spaces count as space, while zero-width space, the BOM and
  // stray bytes such as \xff do not and stop the trim.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.both);
    EXPECT_EQ(TrimLeftSpace(c.in), c.left);
    EXPECT_EQ(TrimRightSpace(c.in), c.right);
  }
  // A cutset trims any run of its characters from the ends and leaves inner ones, so __a_b__ keeps
  // its middle underscore.
  EXPECT_EQ(Trim("__a_b__", "_"), "a_b");
  EXPECT_EQ(TrimRight("/a//", "/"), "/a");
}

TEST(Text, CountsAndValidatesLikeGo) {
  struct Case {
    std::string in;
    size_t runes;
    std::string valid;
  } cases[] = {
      {"héllo", 5, "héllo"},
      {"日本\xff", 3, "日本\ufffd"},
      {"\xe6\x97", 2, "\ufffd\ufffd"},                      // truncated 3-byte sequence
      {"\xed\xa0\x80", 3, "\ufffd\ufffd\ufffd"},            // surrogate
      {"\xc0\xaf", 2, "\ufffd\ufffd"},                      // overlong
      {"\xf4\x90\x80\x80", 4, "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"😀", 1, "😀"},
  };
  // Each byte of a bad sequence counts as one rune and becomes one U+FFFD, so the three-byte
  // surrogate gives three; a string is valid exactly when repair leaves it unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes);
    EXPECT_EQ(ToValidUTF8(c.in), c.valid);
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.valid);
  }
}

TEST(Text, CutsAtCharacterBoundaries) {
  EXPECT_EQ(CutRunes("日本語です", 3), "日本語");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  // An invalid byte counts as one character when cutting, so it can be kept whole.
  EXPECT_EQ(CutRunes("a\xffz", 2), "a\xff");
  // A character that only partly fits is dropped: 5 bytes of three 3-byte characters keep one, 5
  // bytes of ab plus a 4-byte emoji keep only ab, and an invalid byte stands alone, so 3 bytes
  // keep ab\xff.
  EXPECT_EQ(CutBytesAtBoundary("日本語", 5), "日");
  EXPECT_EQ(CutBytesAtBoundary("日本語", 6), "日本");
  EXPECT_EQ(CutBytesAtBoundary("ab😀", 5), "ab");
  EXPECT_EQ(CutBytesAtBoundary("ab\xff\xffzz", 3), "ab\xff");
  EXPECT_EQ(CutBytesAtBoundary("abc", 10), "abc");
}

TEST(Text, LowerCaseAndFold) {
  EXPECT_EQ(ToLower("ÀÉÎÕÜ ÆØÞ ĀĹŽŸ ΑΣΩΆΏ ДЖЯЁЄ Ӂ ĞİŞ ẞ ＡＢ"),
            "àéîõü æøþ āĺžÿ ασωάώ джяёє ӂ ğiş ß ａｂ");
  // Invalid bytes pass through unchanged, and ToLowerASCII leaves non-ASCII letters alone.
  EXPECT_EQ(ToLower("ABC\xff"), "abc\xff");
  EXPECT_EQ(ToLowerASCII("ÀBc"), "Àbc");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Go", "GO", true}, {"straße", "STRASSE", false}, {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"ſ", "S", true},   {"\u212a", "k", true},        {"Привет", "пРИВЕТ", true},
      {"İ", "i", false},  {"ab", "abc", false},         {"é", "É", true},
  };
  // Folding maps one character to one: ß does not match SS and dotted capital İ does not match i,
  // but long s and the Kelvin sign match S and k.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
  }
}

TEST(Text, SplitJoinReplace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  // An empty separator splits into single characters, with an invalid byte as its own piece.
  EXPECT_EQ(Split("a日\xff", ""), (V{"a", "日", "\xff"}));
  EXPECT_EQ(Join({"a", "b", ""}, "--"), "a--b--");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("x.y.z", ".", ""), "xyz");
  EXPECT_TRUE(HasPrefix("config.json", "config"));
  EXPECT_TRUE(HasSuffix("config.json", ".json"));
  EXPECT_FALSE(HasSuffix("js", ".json"));
  EXPECT_TRUE(Contains("abc", ""));
}

}  // namespace
}  // namespace vorkel::platform
