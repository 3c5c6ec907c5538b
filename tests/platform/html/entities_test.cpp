/*
 * Tests decoding of HTML character references in text and in attribute values, and the internal
 * entity table the decoders use. The decoding tests pair input with expected UTF-8 output, traced
 * by input. The table test reaches into the detail namespace to check the entry count, the sort
 * order and that lookup finds each listed name.
 */
#include "platform/html/entities.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/html/entities_internal.h"

namespace vorkel::platform::html {
namespace {

// Numeric references accept decimal and hex with either 'x' or 'X', and the ';' is optional. Zero,
// surrogates and out-of-range values become U+FFFD. Anything that is not a known reference is
// copied verbatim, including a lone '&'. In text, a legacy name decodes even when letters follow,
// so '&ampx' gives '&x'.
TEST(UnescapeHTML, DecodesReferences) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"&lt;b&gt; &amp; &quot;", "<b> & \""},
      {"&copy 2024", "\u00a9 2024"},        // legacy name without ";"
      {"&notit;", "\u00acit;"},             // longest legacy prefix
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&Afr;&zwnj;&eacute;", "\U0001D504\u200c\u00e9"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#128;&#x9f;", "\u20ac\u0178"},  // read as Windows-1252
      {"&#0;|&#xD800;|&#99999999999999;", "\ufffd|\ufffd|\ufffd"},
      {"&nosuch; & &; &#; &#x", "&nosuch; & &; &#; &#x"},
      {"&ampx", "&x"},
      {"&Amp;", "&Amp;"},  // names are case-sensitive
      {"tail &", "tail &"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in), c.want);
  }
}

// In attributes, a legacy name without ';' that is followed by a letter, digit or '=' stays
// literal, so query strings like '?a=1&copy=2' survive. Followed by a space, '&' or the end, it
// still decodes.
TEST(UnescapeHTML, AttributesKeepLegacyNamesBeforeLettersDigitsAndEquals) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"?a=1&copy=2", "?a=1&copy=2"},
      {"&copy2 &notit; &ampx", "&copy2 &notit; &ampx"},
      {"&copy &copy;2 &amp&quot", "\u00a9 \u00a92 &\""},
      {"&#034;&QUOT;&#x0027;&#92;&bsol;", "\"\"'\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTMLAttribute(c.in), c.want);
  }
}

// ASSERT_LT on each adjacent pair proves the names are strictly ascending, so the table holds no
// duplicates.
TEST(UnescapeHTML, TableIsCompleteAndSorted) {
  // The standard's list has 2231 names, 106 of them legacy forms without ";".
  ASSERT_EQ(detail::kHTMLEntityCount, 2231u);
  size_t legacy = 0;
  for (size_t i = 0; i < detail::kHTMLEntityCount; ++i) {
    std::string name = detail::kHTMLEntities[i].name;
    // A name not ending in ';' is counted as a legacy form.
    if (name.back() != ';') ++legacy;
    if (i > 0) {
      ASSERT_LT(std::string(detail::kHTMLEntities[i - 1].name), name);
    }
    ASSERT_NE(detail::FindHTMLEntity(name.data(), name.size()), nullptr) << name;
  }
  EXPECT_EQ(legacy, 106u);
}

}  // namespace
}  // namespace vorkel::platform::html
