/*
 * Table test for SanitizePlainText: tags are removed, script elements are dropped with their
 * content regardless of letter case, the result is trimmed, entities stay as they are, and invalid
 * bytes in text become a replacement sequence.
 */
#include "platform/sanitize/sanitize.h"

#include <gtest/gtest.h>

namespace vorkel::platform::sanitize {
namespace {

TEST(SanitizePlainText, StripsMarkupToPlainText) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  <b>My Site</b>  ", "My Site"},
      {"a<script>alert(1)</script>b", "ab"},
      {"x <SCRIPT type=\"text/javascript\">\nvar a = '<b>';\n</ScRiPt> y", "x  y"},
      {"one<script>1</script>two<script>2</script>three", "onetwothree"},
      // The first closing tag ends the element; the rest is text with a tag removed.
      {"a<script>1</script>b</script>c", "abc"},
      {"3 < 4", "3 < 4"},
      {"a <script>never closed", "a never closed"},
      {"<p><br/></p>", ""},
      {"<a<b>c", "c"},
      {"Tom &amp; Jerry", "Tom &amp; Jerry"},
      {"<i>\xe7\x9b\x91\xe6\x8e\xa7</i>\xe3\x80\x80", "\xe7\x9b\x91\xe6\x8e\xa7"},
      {"a\xff<b>c",
       "a\xef\xbf\xbd"
       "c"},
      {"<scr\xffipt>x</script>", "x"},
  };
  // A "<" that opens no tag is kept ("3 < 4"). An unclosed script keeps its content. "<a<b>" is
  // removed as a whole, and an invalid byte inside a tag goes away with the tag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SanitizePlainText(c.input), c.want);
  }
}

}  // namespace
}  // namespace vorkel::platform::sanitize
