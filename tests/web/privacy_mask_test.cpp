/*
 * Table-driven checks of the helpers that hide most of a text, user name, e-mail, IP address or
 * display URL, of the HTML wrapper that carries both a masked and a full copy, and of how template
 * values become the text to mask. Each table row names its helper, so a failure trace shows both
 * the helper and the input.
 */
#include "web/privacy_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorkel::web {
namespace {

using platform::tmpl::Value;

TEST(PrivacyMask, Table) {
  using Fn = std::function<std::string(std::string_view)>;
  // std::function lets the five string_view helpers share one Case field.
  const Fn text = MaskText, user = MaskUsername, email = MaskEmail, ip = MaskIP,
           url = MaskDisplayURL;
  // The text rows trace the rule: input is trimmed, one character becomes "*", two to four keep
  // the first character and, from three on, the last around "***", and five keep two in front,
  // e.g. "abcde" gives "ab***e"; the two CJK rows show counting goes by character, not byte.
  struct Case {
    const char* name;
    Fn fn;
    std::string in;
    std::string want;
  } cases[] = {
      {"text", text, "", ""},
      {"text", text, "   ", ""},
      {"text", text, "a", "*"},
      {"text", text, "ab", "a***"},
      {"text", text, "  ab  ", "a***"},
      {"text", text, "abc", "a***c"},
      {"text", text, "abcd", "a***d"},
      {"text", text, "abcde", "ab***e"},
      {"text", text, "张三", "张***"},
      {"text", text, "王小明先生", "王小***生"},
      {"username", user, " bob ", "b***b"},
      {"email", email, "alice@mail.beta.gamma", "al***@ma***.gamma"},
      {"email", email, "ab@beta.gamma", "a***@be***.gamma"},
      {"email", email, "x@localhost", "*@l***"},
      {"email", email, "@beta.gamma", "@b***a"},
      {"email", email, "alice@", "al***@"},
      {"email", email, "alice", "al***e"},
      {"email", email, "a@b@beta.gamma", "a@***@be***.gamma"},
      {"ip", ip, "192.168.1.10", "192.***.***.10"},
      {"ip", ip, "2001:db8::1", "2001:db8:****"},
      {"ip", ip, "::1", "::****"},
      {"ip", ip, "::ffff:10.0.0.1", "::ffff:10.***.***.1"},
      {"ip", ip, "localhost", "lo***t"},
      {"ip", ip, "", ""},
      {"url", url, "ftp://web.alpha.beta/path?q=1", "ftp://we***.al***.beta/***"},
      {"url", url, "FTP://Alpha.beta", "ftp://Al***.beta"},
      {"url", url, "ftp://alpha.beta/", "ftp://al***.beta"},
      {"url", url, "ftp://alpha.beta?x=1", "ftp://al***.beta/***"},
      {"url", url, "ftp://alpha.beta#top", "ftp://al***.beta/***"},
      {"url", url, "ftp://10.0.0.5:8080/health", "ftp://10.***.***.5:8080/***"},
      {"url", url, "ftp://[::1]:8080/", "ftp://[***]:8080"},
      {"url", url, "ftp://[::1]/x", "ftp://[***]/***"},
      {"url", url, "alpha.beta/a", "al***.beta/***"},
      {"url", url, "localhost:3000", "lo***:3000"},
      {"url", url, "ftp:///x", "ft***x"},
      {"url", url, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.in);
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

// An empty kind is expected to act as "text", and a padded upper-case kind such as " EMAIL " to
// choose the e-mail masking.
TEST(PrivacyMask, PrivacyHTMLMarkup) {
  EXPECT_EQ(PrivacyHTML("", "ab"),
            "<span class=\"vk-privacy vk-privacy--text\" data-privacy-kind=\"text\" "
            "tabindex=\"0\" title=\"悬停显示完整\"><span class=\"vk-privacy__mask\">a***</span>"
            "<span class=\"vk-privacy__full\">ab</span></span>");
  std::string email = PrivacyHTML(" EMAIL ", "alice@mail.beta.gamma");
  EXPECT_NE(email.find("class=\"vk-privacy vk-privacy--email\" data-privacy-kind=\"email\""),
            std::string::npos);
  EXPECT_NE(email.find(">al***@ma***.gamma<"), std::string::npos);
  // Every part is escaped on its own, the kind included.
  std::string odd = PrivacyHTML("x\"y", "<b>&'\"</b>");
  // The kind lands in a class attribute, so its quote must come out escaped as well.
  EXPECT_NE(odd.find("vk-privacy--x&#34;y"), std::string::npos);
  EXPECT_NE(odd.find("<span class=\"vk-privacy__full\">&lt;b&gt;&amp;&#39;&#34;&lt;/b&gt;</span>"),
            std::string::npos);
  // A blank value gives no markup at all rather than an empty wrapper.
  EXPECT_EQ(PrivacyHTML("email", "   "), "");
}

// A null value gives an empty string; text and safe HTML pass through untrimmed and unescaped;
// numbers and booleans give their plain text.
TEST(PrivacyMask, PrivacyStringOfTemplateValues) {
  EXPECT_EQ(privacyString(Value()), "");
  EXPECT_EQ(privacyString(Value(" a b ")), " a b ");
  EXPECT_EQ(privacyString(Value::SafeHTML(" <i> ")), " <i> ");
  EXPECT_EQ(privacyString(Value(12345)), "12345");
  EXPECT_EQ(privacyString(Value(true)), "true");
}

}  // namespace
}  // namespace vorkel::web
