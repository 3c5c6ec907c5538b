/*
 * Tests the validators for the custom head-meta and footer snippets, and the site_embed.json store
 * that holds both. SanitizeCustomMetaHTML trims the input, puts each tag or comment on a line of
 * its own and refuses anything other than meta and link tags and comments, reporting the first
 * rule broken. SanitizeCustomFooterHTML checks all of the footer except the bodies of closed
 * script elements. SaveSiteEmbed validates both snippets before it writes, so a refused save
 * leaves the file and the in-memory pair as they were, while LoadSiteEmbedCache reads the file
 * back without validating it.
 */
#include "site/site_embed.h"

#include <gtest/gtest.h>

#include <string>

#include "site/site_content_fixture.h"

namespace vorkel::site {
namespace {

// An input paired with the exact error message it must produce.
struct Refusal {
  std::string input;
  std::string message;
};

// Blank lines and the white space around tags are dropped. Fragment, protocol-relative and
// uppercase HTTPS URLs pass, as do a tab and byte 0x01 inside an attribute value, whereas a NUL is
// refused further below.
TEST(SiteEmbedMeta, KeepsOneTagOrCommentPerLine) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"  <meta name=\"a\" content=\"1\">\n\n   <link rel=\"stylesheet\" href=\"/x.css\">  ",
       "<meta name=\"a\" content=\"1\">\n<link rel=\"stylesheet\" href=\"/x.css\">"},
      {"<!-- verification --><META NAME=\"x\">", "<!-- verification -->\n<META NAME=\"x\">"},
      {"  \n\t ", ""},
      {"<link href=\"#top\"><link href=\"//cdn.example/a.css\"><link href=\"HTTPS://e.example/\">",
       "<link href=\"#top\">\n<link href=\"//cdn.example/a.css\">\n<link "
       "href=\"HTTPS://e.example/\">"},
      {"<meta content=\"a\tb\x01\">", "<meta content=\"a\tb\x01\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = SanitizeCustomMetaHTML(c.input);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Forbidden tags are found even inside comments and attribute values, and a closing </BODY> counts
// as one. A tag that is not meta or link is reported before any stray text around it.
TEST(SiteEmbedMeta, RefusesWithTheFirstBrokenRule) {
  // The NUL case is built with an explicit length of 16, so the zero byte becomes part of the
  // input instead of ending the literal.
  const Refusal cases[] = {
      {"<!-- <iframe src=\"/x\"> -->", "forbidden HTML tags are not allowed"},
      {"<meta content=\"</BODY>\">", "forbidden HTML tags are not allowed"},
      {"<title>x</title>",
       "only <meta>, <link> tags and HTML comments are allowed in head meta HTML"},
      {"<meta name=\"a\"> free text",
       "head meta HTML must contain only meta/link tags and comments"},
      // The tag pattern ends the comment at its ">" and leaves the tail over.
      {"<!-- a > b -->", "head meta HTML must contain only meta/link tags and comments"},
      {"<link rel=\"x\" href=\"ftp://files.example/a\">",
       "resource URLs must use http(s), //, or site-relative paths"},
      {"<meta name=\"x\" onload=\"go()\">", "inline event attributes are not allowed"},
      {"<link href=\"JavaScript :alert(1)\">", "javascript:/vbscript: protocols are not allowed"},
      {"<link href=\"data: text/html;base64,AAAA\">", "data:text/html is not allowed"},
      {std::string("<meta name=\"a\0\">", 16), "illegal control characters are not allowed"},
      // An invalid byte inside a tag must not hide it from the patterns.
      {"<\xff<script \xff>",
       "only <meta>, <link> tags and HTML comments are allowed in head meta HTML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = SanitizeCustomMetaHTML(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Text inside a closed script element is not scanned, so '<iframe>' and onclick pass there. The
// same text outside a script is refused. Any "on" word followed by "=" counts as an event
// attribute, even in plain text such as "online = yes". An unclosed script is scanned like
// ordinary text, and the attributes of a script tag are always checked.
TEST(SiteEmbedFooter, ChecksEverythingButScriptBodies) {
  const std::string script = "<script src=\"/s.js\">var f = '<iframe>'; el.onclick = go;</script>";
  auto kept = SanitizeCustomFooterHTML("  " + script + "\n");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, script);

  const Refusal cases[] = {
      {"<p>var f = '<iframe>';</p>", "forbidden HTML tags are not allowed"},
      {"<div>el.onclick = go;</div>", "inline event attributes are not allowed"},
      {"<p>online = yes</p>", "inline event attributes are not allowed"},
      {"<script>x = '<iframe>';", "forbidden HTML tags are not allowed"},  // never closed
      {"<script onload=\"x()\"></script>", "inline event attributes are not allowed"},
      {"<script src=\"ftp://x/a.js\"></script>",
       "resource URLs must use http(s), //, or site-relative paths"},
      {"<a href=\"vbscript:x\">a</a>", "javascript:/vbscript: protocols are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = SanitizeCustomFooterHTML(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// The limits count bytes after trimming. The footer is 2 spaces, 32765 letters, 3 bytes for the
// character and a line feed, so 32768 bytes remain. The meta tag is 15 bytes of prefix, 8175
// letters and 2 closing bytes, which makes 8192.
TEST(SiteEmbed, LengthBoundsCountTrimmedBytes) {
  // "中" is three bytes; the white space around does not count.
  std::string footer = "  " + std::string(32768 - 3, 'a') + "中" + "\n";
  EXPECT_TRUE(SanitizeCustomFooterHTML(footer).ok());
  auto long_footer = SanitizeCustomFooterHTML(std::string(32769, 'a'));
  ASSERT_FALSE(long_footer.ok());
  EXPECT_EQ(long_footer.error().message(), "content exceeds max length (32768 characters)");

  std::string tag = "<meta content=\"";
  std::string meta = tag + std::string(8192 - tag.size() - 2, 'a') + "\">";
  ASSERT_EQ(meta.size(), 8192u);
  EXPECT_TRUE(SanitizeCustomMetaHTML(" " + meta + " ").ok());
  // Appending " x" leaves 8194 bytes after trimming, and the length check fails before the
  // free-text rule is reached.
  auto long_meta = SanitizeCustomMetaHTML(meta + " x");
  ASSERT_FALSE(long_meta.ok());
  EXPECT_EQ(long_meta.error().message(), "content exceeds max length (8192 characters)");
}

using SiteEmbedFile = testing::SiteContentTest;

TEST_F(SiteEmbedFile, SaveWritesTheFileAndMemory) {
  ASSERT_TRUE(SaveSiteEmbed("", "").ok());
  EXPECT_EQ(ReadFile("cache/site_embed.json"),
            "{\n  \"custom_meta_html\": \"\",\n  \"custom_footer_html\": \"\"\n}\n");

  ASSERT_TRUE(SaveSiteEmbed(" <meta a>\n\n<link b> ", "  <p>&copy;</p> ").ok());
  EXPECT_EQ(ReadFile("cache/site_embed.json"),
            "{\n  \"custom_meta_html\": \"\\u003cmeta a\\u003e\\n\\u003clink b\\u003e\",\n"
            "  \"custom_footer_html\": \"\\u003cp\\u003e\\u0026copy;\\u003c/p\\u003e\"\n}\n");
  // GetSiteEmbed returns the meta snippet first and the footer second.
  EXPECT_EQ(GetSiteEmbed(),
            std::make_pair(std::string("<meta a>\n<link b>"), std::string("<p>&copy;</p>")));
}

// Each refusal message is prefixed with the snippet that failed, and after both refusals the file
// and memory still hold the first save.
TEST_F(SiteEmbedFile, FailedSaveKeepsThePreviousPair) {
  ASSERT_TRUE(SaveSiteEmbed("<meta a>", "<p>x</p>").ok());
  auto meta = SaveSiteEmbed("<title>t</title>", "");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().message(),
            "meta HTML validation failed: only <meta>, <link> tags and HTML comments are "
            "allowed in head meta HTML");
  auto footer = SaveSiteEmbed("", "<iframe>");
  ASSERT_FALSE(footer.ok());
  EXPECT_EQ(footer.error().message(),
            "footer HTML validation failed: forbidden HTML tags are not allowed");
  EXPECT_EQ(GetSiteEmbed().first, "<meta a>");
  EXPECT_NE(ReadFile("cache/site_embed.json").find("\\u003cmeta a\\u003e"), std::string::npos);
}

// LoadSiteEmbedCache applies no validation or trimming to what it reads, but it reports read and
// parse failures with distinct prefixes.
TEST_F(SiteEmbedFile, LoadTrustsTheFile) {
  // A missing file gives empty snippets and no error.
  ASSERT_TRUE(SaveSiteEmbed("<meta a>", "").ok());
  std::filesystem::remove("cache/site_embed.json");
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed(), std::make_pair(std::string(), std::string()));

  // Hand-edited markup is served as stored, untrimmed; literal and escaped forms alike.
  WriteFile("cache/site_embed.json",
            R"({"custom_meta_html": " <iframe src=x> ", "custom_footer_html": "\u003cb\u003e"})");
  ASSERT_TRUE(LoadSiteEmbedCache().ok());
  EXPECT_EQ(GetSiteEmbed(), std::make_pair(std::string(" <iframe src=x> "), std::string("<b>")));

  // A parse failure leaves the pair from the previous successful load in memory.
  WriteFile("cache/site_embed.json", "{not json");
  auto bad = LoadSiteEmbedCache();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse site embed cache: ", 0), 0u)
      << bad.error().message();
  EXPECT_EQ(GetSiteEmbed().second, "<b>");

  std::filesystem::remove("cache/site_embed.json");
  // A directory at the file's path makes the read itself fail, which is reported differently from
  // a parse failure.
  std::filesystem::create_directory("cache/site_embed.json");
  auto unreadable = LoadSiteEmbedCache();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message().rfind("read site embed cache: ", 0), 0u)
      << unreadable.error().message();
}

}  // namespace
}  // namespace vorkel::site
