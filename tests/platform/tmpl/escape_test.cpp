// Contextual escaping: what each HTML context does to the value inserted into it.
#include <gtest/gtest.h>

#include "platform/tmpl/tmpl.h"
#include "platform/tmpl/tmpl_test_util.h"

namespace vorkel::platform::tmpl {
namespace {

// Rows are grouped by context, and the same kind of value is written differently in each. SafeHTML
// passes unchanged only in element text, and SafeScript only in a script expression; elsewhere
// both are escaped like plain strings or, in a style or URL, refused. Numbers in script get a
// space on each side ("var a =  42 ;"), and Value() becomes null.
TEST(Escape, EveryContext) {
  const Value kScriptTag("</script><b>");
  // One row: template, data and exact output. In the URL rows a whole href value keeps an existing
  // escape such as %41, but turns a lone "%" into %25 and "&" into &amp;. After "?q=", every
  // reserved byte is percent-encoded in lowercase hex, so "a b&c=d/" becomes a%20b%26c%3dd%2f.
  struct Case {
    const char* src;
    Value value;
    const char* want;
  } cases[] = {
      // Text and RCDATA.
      {"<p>{{.}}</p>", "<b>\"it's\" & +</b>",
       "<p>&lt;b&gt;&#34;it&#39;s&#34; &amp; &#43;&lt;/b&gt;</p>"},
      {"<p>{{.}}</p>", Value::SafeHTML("<b>x</b>"), "<p><b>x</b></p>"},
      {"<p>{{.}}</p>", Value::SafeScript("<b>"), "<p>&lt;b&gt;</p>"},
      {"<p>{{.}}</p>",
       "a\xFF"
       "b\xC3",
       "<p>a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD</p>"},
      {"<p>{{.}}</p>", "plain run, then <é> & \xE4\xB8\xAD\xE6\x96\x87+'\"",
       "<p>plain run, then &lt;é&gt; &amp; \xE4\xB8\xAD\xE6\x96\x87&#43;&#39;&#34;</p>"},
      {"<p>{{.}}</p>", std::string("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<title>{{.}}</title>", Value::SafeHTML("<b>x</b>"), "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea><script>",
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      // Quoted attribute values; safe kinds are plain text there.
      {"<a title=\"{{.}}\">", "x\" onmouseover=\"y", "<a title=\"x&#34; onmouseover=&#34;y\">"},
      {"<a title='{{.}}'>", "it's", "<a title='it&#39;s'>"},
      {"<a title=\"{{.}}\">", Value::SafeHTML("<b>"), "<a title=\"&lt;b&gt;\">"},
      {"<a class=x title=\"{{.}}\">", 7, "<a class=x title=\"7\">"},
      // URLs: only http, https, mailto and relative; normalised; query parts escaped.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value::SafeHTML("javascript:x"), "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", "vbscript:x", "<img src=\"#ZgotmplZ\">"},
      {"<button formaction='{{.}}'>", "javascript:x", "<button formaction='#ZgotmplZ'>"},
      {"<a data-url=\"{{.}}\">", "javascript:x", "<a data-url=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "https://ex.com/a b?q=<x>&r=1\"",
       "<a href=\"https://ex.com/a%20b?q=%3cx%3e&amp;r=1%22\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{.}}\">", "/p/a:b?x=%41&y=100%", "<a href=\"/p/a:b?x=%41&amp;y=100%25\">"},
      {"<a href=\"/u/{{.}}\">", "javascript:x", "<a href=\"/u/javascript:x\">"},
      {"<a href=\"/s?q={{.}}\">", "a b&c=d/\xC3\xA9", "<a href=\"/s?q=a%20b%26c%3dd%2f%c3%a9\">"},
      {"<a href=\"/s#{{.}}\">", "x y", "<a href=\"/s#x%20y\">"},
      // Script bodies: JSON literals, safe script as it is, JS string escaping in strings.
      {"<script>var a = {{.}};</script>", kScriptTag,
       "<script>var a = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
      {"<script>var a = {{.}};</script>", 42, "<script>var a =  42 ;</script>"},
      {"<script>var a = {{.}};</script>", Value(), "<script>var a =  null ;</script>"},
      {"<script>var a = {{.}};</script>", Value::Map{{"k", Value::List{1, "x", true}}},
       "<script>var a = {\"k\":[1,\"x\",true]};</script>"},
      {"<script>var a = {{.}};</script>", Value::SafeScript("f(1)"),
       "<script>var a = f(1);</script>"},
      {"<script>var a = {{.}};</script>", Value::SafeHTML("<b>"),
       "<script>var a = \"\\u003cb\\u003e\";</script>"},
      {"<script>var a = {{.}};</script>", "\xFF\xE2\x80\xA9",
       "<script>var a = \"\\ufffd\\u2029\";</script>"},
      {"<script>var s = \"{{.}}\";</script>", "a\"b'c</script>\n\\",
       "<script>var s = \"a\\u0022b\\u0027c\\u003c\\/script\\u003e\\n\\\\\";</script>"},
      {"<script>var s = '{{.}}';</script>", Value::SafeScript("'x'"),
       "<script>var s = '\\u0027x\\u0027';</script>"},
      {"<SCRIPT>var s = \"\\\"{{.}}\";</SCRIPT>", "&", "<SCRIPT>var s = \"\\\"\\u0026\";</SCRIPT>"},
      {"<script>var a = 'it\\'s'; var b = {{.}};</script>", 1,
       "<script>var a = 'it\\'s'; var b =  1 ;</script>"},
      {"<script>var a = 1;</script><p>{{.}}</p>", "<", "<script>var a = 1;</script><p>&lt;</p>"},
      // Event handlers: JS escaping, then attribute escaping.
      {"<button onclick=\"go({{.}})\">", "a'b", "<button onclick=\"go(&#34;a&#39;b&#34;)\">"},
      {"<button onclick=\"go('{{.}}')\">", "x'); alert(1);//",
       "<button onclick=\"go('x\\u0027); alert(1);\\/\\/')\">"},
      {"<button onclick=\"go({{.}})\">", Value::SafeScript("[\"a\"]"),
       "<button onclick=\"go([&#34;a&#34;])\">"},
      {"<button onclick=\"go(&quot;{{.}}&quot;)\">", "\"",
       "<button onclick=\"go(&quot;\\u0022&quot;)\">"},
      // Styles take plain values only.
      {"<p style=\"color: {{.}}\">", "#ff0000", "<p style=\"color: #ff0000\">"},
      {"<p style=\"width: {{.}}\">", "12.5px", "<p style=\"width: 12.5px\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(x)", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", Value::SafeHTML("red\""), "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { color: {{.}} }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style>", "blue", "<style>p { color: blue }</style>"},
      // Conditional attributes keep the tag context.
      {"<input {{if .}}checked{{end}} name=\"{{.}}\">", "<", "<input checked name=\"&lt;\">"},
      {"<a href=\"/x{{if .}}?q={{.}}{{end}}\">", "a b", "<a href=\"/x?q=a%20b\">"},
      {"<!DOCTYPE html><!-- note --><p>{{.}}</p>", "&", "<!DOCTYPE html><!-- note --><p>&amp;</p>"},
  };
  // Every row is checked; SCOPED_TRACE puts the failing template in the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunTemplate(c.src, c.value), c.want);
  }
}

// "v" only prints its dot, yet each call is escaped for the caller's context. The "<" is escaped
// in text, the href is replaced by "#ZgotmplZ" because of its scheme, the title is escaped, and
// the script gets a JSON string.
TEST(Escape, CalledTemplatesFollowTheCallersContext) {
  const char* src =
      "{{define \"v\"}}{{.}}{{end}}"
      "<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\" title=\"{{template \"v\" .}}\">"
      "<script>var a = {{template \"v\" .}};</script>";
  EXPECT_EQ(RunTemplate(src, "javascript:<x>"),
            "<p>javascript:&lt;x&gt;</p><a href=\"#ZgotmplZ\" title=\"javascript:&lt;x&gt;\">"
            "<script>var a = \"javascript:\\u003cx\\u003e\";</script>");
}

TEST(Escape, ActionsWhereNoValueMayGoFailTheBuild) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"<{{.}}>", "template: t.html:1: action in tag name"},
      {"<di{{.}}>", "template: t.html:1: action in tag name"},
      {"\n\n<div {{.}}>", "template: t.html:3: action in attribute name"},
      {"<div class{{.}}>", "template: t.html:1: action in attribute name"},
      {"<a href={{.}}>", "template: t.html:1: action in unquoted attribute value"},
      {"<a title=x{{.}}>", "template: t.html:1: action in unquoted attribute value"},
      {"<!-- {{.}} -->", "template: t.html:1: action in HTML comment"},
      {"<script>// {{.}}\n</script>", "template: t.html:1: action in JS comment"},
      {"<script>/* {{.}} */</script>", "template: t.html:1: action in JS comment"},
      {"<script>`${ {{.}} }`</script>", "template: t.html:1: action in JS template literal"},
      {"<a onclick=\"/* {{.}} */\">", "template: t.html:1: action in JS comment"},
      {"{{if .}}<a href=\"{{end}}x\">",
       "template: t.html:1: {{if}} branches end in different contexts"},
      {"<a h{{if .}}ref{{end}}=\"x\">",
       "template: t.html:1: an action or branch splits a tag or attribute name"},
      {"{{range .}}<p title=\"{{end}}",
       "template: t.html:1: range body ends in a different context"},
      {"{{define \"in\"}}<b {{.}}>{{end}}", "template: t.html:1: action in attribute name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // RunTemplate prefixes build errors with "ERR: ", so the prefix is added here rather than
    // written in every row.
    EXPECT_EQ(RunTemplate(c.src, "x"), std::string("ERR: ") + c.want);
  }
}

// "open" ends inside an href value, which Build accepts because "page" continues from there. Only
// executing "open" by itself fails, with an error that names the file but no line.
TEST(Escape, TemplateEndingInsideATagRunsOnlyWhenCalled) {
  SetBuilder b({});
  ASSERT_TRUE(b.Parse("t.html",
                      "{{define \"open\"}}<a href=\"{{end}}"
                      "{{define \"page\"}}{{template \"open\"}}{{.}}\">{{end}}")
                  .ok());
  // Build succeeds here even though "open" alone would leave the output inside an attribute.
  auto set = b.Build();
  ASSERT_TRUE(set.ok()) << set.error().message();
  // value_or("?") turns a failed Execute into "?" in the comparison instead of stopping the test.
  EXPECT_EQ((*set)->Execute("page", "javascript:x").value_or("?"), "<a href=\"#ZgotmplZ\">");
  // The data is unused, since "open" has no action; the error comes from its end context alone.
  auto open = (*set)->Execute("open", Value());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "template: t.html: \"open\" ends in a non-text context");
}

}  // namespace
}  // namespace vorkel::platform::tmpl
