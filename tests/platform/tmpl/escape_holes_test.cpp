// Values written by an attacker against ordinary-looking templates: each table holds the
// payloads that once ran as script or left their context, and what the engine makes of them.
#include <gtest/gtest.h>

#include "platform/tmpl/tmpl.h"
#include "platform/tmpl/tmpl_test_util.h"

namespace vorkel::platform::tmpl {
namespace {

// One table row: src is run with value as its data, and the string RunTemplate returns must equal
// want exactly; build errors name the source t.html and the line of the action.
struct Case {
  const char* src;
  // Filled from plain strings, numbers, lists, Value() or Value::SafeHTML, so the one field holds
  // both ordinary data and content already marked as HTML.
  Value value;
  const char* want;  // the output, or "ERR: " and the build error
};

// Every row runs even after a failure, because EXPECT_EQ does not stop the loop; SCOPED_TRACE adds
// the row's template to any failure message, so the failing row can be found in a long table.
void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunTemplate(c.src, c.value), c.want);
  }
}

// A name such as "scripty", "SCRIPTS", "styles" or "textareas" after "</" does not end the
// element, so the action that follows is still escaped as script, style or textarea text. In the
// textarea row even SafeHTML is escaped, because the value is still inside the element. Only the
// real name followed by ">", a space, "/" or a newline closes it, and an action after that is HTML
// text.
TEST(EscapeHoles, EndTagNeedsADelimiterAfterItsName) {
  // An action directly after "</script" sits inside the tag name, and the last row shows that this
  // is a build error rather than output.
  const Case cases[] = {
      {"<script>var s = \"</scripty>\"; var x = {{.}};</script>", "alert(1)",
       "<script>var s = \"</scripty>\"; var x = \"alert(1)\";</script>"},
      {"<script>var s = '</SCRIPTS'; var x = {{.}};</script>", "\xE2\x80\xA8",
       "<script>var s = '</SCRIPTS'; var x = \"\\u2028\";</script>"},
      {"<style>/* </styles> */ p { color: {{.}} }</style>", "red; background: url(x)",
       "<style>/* </styles> */ p { color: ZgotmplZ }</style>"},
      {"<textarea></textareas>{{.}}</textarea>", Value::SafeHTML("</textarea><script>"),
       "<textarea></textareas>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      // Real end tags still end the element.
      {"<script>1</script >{{.}}", "<b>", "<script>1</script >&lt;b&gt;"},
      {"<script>1</SCRIPT/>{{.}}", "<b>", "<script>1</SCRIPT/>&lt;b&gt;"},
      {"<style>p{}</style\n>{{.}}", "<b>", "<style>p{}</style\n>&lt;b&gt;"},
      {"<script>1</script{{.}}", "x", "ERR: template: t.html:1: action in tag name"},
  };
  // The array converts to std::span<const Case> with its length, so rows can be added without
  // touching the call.
  RunCases(cases);
}

// Whether "/" opens a regular expression depends on the token before it. After "=", "(", ",",
// "return", "}", "typeof" or "!" it does, so a quote inside it opens no string. After a name, ")",
// "]", a number or "++" it divides, so the quote after it opens a string that must close again
// before the value. For example, in a / "/" / 2 the first slash divides, "/" is a whole string,
// and y = {{.}} is again an expression.
TEST(EscapeHoles, SlashStartsARegexpOrDividesByTheTokenBefore) {
  // A string value in expression context comes out as a quoted JSON string, so an expected
  // "alert(1)" with its quotes shows that the action was placed outside any string or regular
  // expression.
  const Value kCode("alert(1)");
  const Case cases[] = {
      // Quotes inside a regular expression open no string.
      {"<script>var r = /'/; var x = {{.}};</script>", kCode,
       "<script>var r = /'/; var x = \"alert(1)\";</script>"},
      {"<script>if (/\"/.test(s)) x = {{.}};</script>", kCode,
       "<script>if (/\"/.test(s)) x = \"alert(1)\";</script>"},
      {"<script>var r = /[/]'/g, x = {{.}};</script>", kCode,
       "<script>var r = /[/]'/g, x = \"alert(1)\";</script>"},
      {"<script>var r = /\\/'/, x = {{.}};</script>", kCode,
       "<script>var r = /\\/'/, x = \"alert(1)\";</script>"},
      {"<script>function f(s) { return /'/.test(s) } var x = {{.}};</script>", kCode,
       "<script>function f(s) { return /'/.test(s) } var x = \"alert(1)\";</script>"},
      {"<script>if (a) {} /'/.test(s); var x = {{.}};</script>", kCode,
       "<script>if (a) {} /'/.test(s); var x = \"alert(1)\";</script>"},
      {"<script>var t = typeof /'/, x = !/'/ && {{.}};</script>", kCode,
       "<script>var t = typeof /'/, x = !/'/ && \"alert(1)\";</script>"},
      // After an operand a slash divides, and the quote after it opens a string.
      {"<script>var x = a / \"/\" / 2, y = {{.}};</script>", kCode,
       "<script>var x = a / \"/\" / 2, y = \"alert(1)\";</script>"},
      {"<script>var x = f(a) / '/' / b[0] / '/' / 4. / '/' / i++ / '/', y = {{.}};</script>", kCode,
       "<script>var x = f(a) / '/' / b[0] / '/' / 4. / '/' / i++ / '/', y = "
       "\"alert(1)\";</script>"},
      {"<script>var x = {{.}} / '/', y = {{.}};</script>", kCode,
       "<script>var x = \"alert(1)\" / '/', y = \"alert(1)\";</script>"},
      // A value inside a regular expression is regular-expression text.
      {"<script>var r = /{{.}}/;</script>", "a/;alert(1);//",
       "<script>var r = /a\\/;alert\\(1\\);\\/\\//;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>var r = /[{{.}}]/;</script>", "]a-z.\\",
       "<script>var r = /[\\]a\\-z\\.\\\\]/;</script>"},
      {"<script>var r = /x/ / {{.}};</script>", 2, "<script>var r = /x/ /  2 ;</script>"},
      // The same in event handlers, after the references are decoded.
      {"<a onclick=\"var r = /&#39;/; f({{.}})\">", kCode,
       "<a onclick=\"var r = /&#39;/; f(&#34;alert(1)&#34;)\">"},
      {"<a onclick=\"f(/{{.}}/)\">", "\"/", "<a onclick=\"f(/\\u0022\\//)\">"},
      // Where the token before a slash depends on a branch, the slash is refused.
      {"<script>var x = {{if .}}a{{else}}({{end}}/b/;</script>", 1,
       "ERR: template: t.html:1: \"/\" could start a division or a regular expression"},
      {"<script>var x = {{if .}}a{{else}}b{{end}} / 2;</script>", 1,
       "<script>var x = a / 2;</script>"},
      {"<script>{{range .}}x = {{.}};{{end}}</script>", Value::List{1},
       "<script>x =  1 ;</script>"},
  };
  // In the first branch row the token before "/" is "a" in one branch and "(" in the other, so the
  // build fails even though the data is 1. Rows whose branches, or whose range body, end on the
  // same kind of token are built and run.
  RunCases(cases);
}

// Inside a script, "<!--" anywhere, and "-->" at the start of a line after only spaces or a block
// comment, begin a comment to the end of that line, so the apostrophe in "it's" opens no string.
// An action inside such a comment fails the build. When "-->" follows a branch whose output
// decides whether the line has already started, the build fails as well.
TEST(EscapeHoles, HTMLLikeCommentsInScript) {
  const Value kCode("alert(1)");
  // Without a later "<script", the next "</script>" still ends the element: "<!-->", "<!-- f(); ",
  // or an uppercase "<SCRIPT>" closed again by "-->" all leave "</script>" to close it, and the
  // "<b>" after it is escaped as HTML text.
  const Case cases[] = {
      {"<script><!-- it's\nvar x = {{.}};</script>", kCode,
       "<script><!-- it's\nvar x = \"alert(1)\";</script>"},
      {"<script>f(); <!-- it's\nvar x = {{.}};</script>", kCode,
       "<script>f(); <!-- it's\nvar x = \"alert(1)\";</script>"},
      {"<script>--> it's\nvar x = {{.}};</script>", kCode,
       "<script>--> it's\nvar x = \"alert(1)\";</script>"},
      {"<script>f();\n  /*\n*/ --> it's\nvar x = {{.}};</script>", kCode,
       "<script>f();\n  /*\n*/ --> it's\nvar x = \"alert(1)\";</script>"},
      // Inside a line "-->" is a decrement and a comparison.
      {"<script>while (n-->0) s += \"'\"; var x = {{.}};</script>", kCode,
       "<script>while (n-->0) s += \"'\"; var x = \"alert(1)\";</script>"},
      {"<script><!-- {{.}}\n</script>", kCode, "ERR: template: t.html:1: action in JS comment"},
      // After "<!--" a "<script" tag hides the next "</script>" from the HTML parser.
      {"<script><!--\nvar s = \"<script></script>\"; var x = {{.}};\n//--></script>", kCode,
       "<script><!--\nvar s = \"<script></script>\"; var x = \"alert(1)\";\n//--></script>"},
      {"<script><!--\nf(\"<SCRIPT>\");\n--></script>{{.}}", "<b>",
       "<script><!--\nf(\"<SCRIPT>\");\n--></script>&lt;b&gt;"},
      {"<script><!--></script>{{.}}", "<b>", "<script><!--></script>&lt;b&gt;"},
      {"<script><!-- f(); </script>{{.}}", "<b>", "<script><!-- f(); </script>&lt;b&gt;"},
      {"<script>{{if .}}f(){{end}}--> it's\n</script>", 1,
       "ERR: template: t.html:1: cannot tell whether \"-->\" starts a JS comment"},
  };
  RunCases(cases);
}

// ${…} is followed only while it holds plain tokens. A quote, slash or brace inside it fails the
// build even with no action in the template, as the Value() row shows. An action inside ${…} fails
// whatever its value.
TEST(EscapeHoles, TemplateLiteralExpressionsThatCannotBeFollowedAreRefused) {
  const Case cases[] = {
      {"<script>var t = `a${b + c(d)}e`, x = {{.}};</script>", "alert(1)",
       "<script>var t = `a${b + c(d)}e`, x = \"alert(1)\";</script>"},
      {"<script>var t = `${\"`\"}`; var x = {{.}};</script>", "alert(1)",
       "ERR: template: t.html:1: cannot follow a quote, slash or brace inside ${…} of a JS "
       "template literal"},
      {"<script>var t = `${ {a: 1} }`;</script>", Value(),
       "ERR: template: t.html:1: cannot follow a quote, slash or brace inside ${…} of a JS "
       "template literal"},
      {"<script>var t = `${ {{.}} }`;</script>", "x",
       "ERR: template: t.html:1: action in JS template literal"},
  };
  RunCases(cases);
}

TEST(EscapeHoles, EventHandlersDecodeEveryCharacterReference) {
  const Value kBreakOut("+alert(1)+");
  const Case cases[] = {
      {"<a onclick=\"f(&#034;{{.}}&#034;)\">", kBreakOut,
       "<a onclick=\"f(&#034;\\u002balert(1)\\u002b&#034;)\">"},
      {"<a onclick=\"f(&QUOT;{{.}}&QUOT;)\">", kBreakOut,
       "<a onclick=\"f(&QUOT;\\u002balert(1)\\u002b&QUOT;)\">"},
      {"<a onclick=\"f(&#x0027;{{.}}&#x0027;)\">", kBreakOut,
       "<a onclick=\"f(&#x0027;\\u002balert(1)\\u002b&#x0027;)\">"},
      {"<a onclick=\"f(&#X22;{{.}}&#X22;)\">", kBreakOut,
       "<a onclick=\"f(&#X22;\\u002balert(1)\\u002b&#X22;)\">"},
      {"<a onclick='f(&quot {{.}}&quot)'>", kBreakOut,
       "<a onclick='f(&quot \\u002balert(1)\\u002b&quot)'>"},
      {"<a onclick=\"f(&grave;{{.}}&grave;)\">", kBreakOut,
       "ERR: template: t.html:1: action in JS template literal"},
      // A reference that the browser leaves as it is opens no string.
      {"<a onclick=\"f(&quotx, {{.}})\">", kBreakOut,
       "<a onclick=\"f(&quotx, &#34;&#43;alert(1)&#43;&#34;)\">"},
  };
  RunCases(cases);
}

// Each reference decodes to a backslash that escapes the quote after it. The string opened by
// "f('" is therefore still open at the action, and the value is escaped as string content. Every
// spelling, with or without ";", with leading zeros, or by name, has to be decoded for this.
TEST(EscapeHoles, BackslashWrittenAsAReferenceEscapesTheQuote) {
  const Value kCloser("');alert(1);//");
  const char* kInString = "\\u0027);alert(1);\\/\\/";
  // One spelling of the backslash per entry; the same text is used both to build the template and
  // in the expected output.
  const struct {
    const char* backslash;
  } refs[] = {{"&#92;"}, {"&#x5C;"}, {"&#x5c"}, {"&#0092;"}, {"&bsol;"}};
  for (const auto& r : refs) {
    // The reference goes verbatim into both src and the expectation, since template text is copied
    // to the output as written.
    const std::string src = std::string("<a onclick=\"f('") + r.backslash + "', {{.}})\">";
    SCOPED_TRACE(src);
    EXPECT_EQ(RunTemplate(src, kCloser),
              std::string("<a onclick=\"f('") + r.backslash + "', " + kInString + ")\">");
  }
  // The browser sees the string closed again here, so the value is code again.
  EXPECT_EQ(RunTemplate("<a onclick=\"f('&#92;'', {{.}})\">", kCloser),
            "<a onclick=\"f('&#92;'', &#34;&#39;);alert(1);//&#34;)\">");
}

// A URL's leading spaces, tabs, newlines and control characters are dropped, whether written
// literally or as references like "&Tab;" and "&#32;". An action after them is therefore still at
// the start of the URL, and a "javascript:" or "data:" value is replaced by "#ZgotmplZ". The same
// holds when the text before it comes from a comment, a called template or an empty {{if}}.
TEST(EscapeHoles, OnlyVisibleTextMovesAURLPastItsScheme) {
  // After visible text the value is part of the path or query. In a path only "(" and ")" are
  // percent-encoded, while after "?q=" the ":" is encoded as well, as the "&quest;" row shows.
  const Value kScript("javascript:alert(1)");
  const Case cases[] = {
      {"<a href=\" {{.}}\">", kScript, "<a href=\" #ZgotmplZ\">"},
      {"<a href=\"\n\t{{.}}\">", kScript, "<a href=\"\n\t#ZgotmplZ\">"},
      {"<a href=\"\x01{{.}}\">", kScript, "<a href=\"\x01#ZgotmplZ\">"},
      {"<a href=\"&Tab;{{.}}\">", kScript, "<a href=\"&Tab;#ZgotmplZ\">"},
      {"<a href=\"&#32;&NewLine;&#x0D;{{.}}\">", kScript,
       "<a href=\"&#32;&NewLine;&#x0D;#ZgotmplZ\">"},
      {"<a href=\" {{/* note */}} {{.}}\">", kScript, "<a href=\"  #ZgotmplZ\">"},
      {"{{define \"sp\"}} {{end}}<a href=\"{{template \"sp\"}}{{.}}\">", kScript,
       "<a href=\" #ZgotmplZ\">"},
      {"<a href=\" {{if .}}{{end}}{{.}}\">", kScript, "<a href=\" #ZgotmplZ\">"},
      {"<img src=' {{.}}'>", "data:text/html,x", "<img src=' #ZgotmplZ'>"},
      // Visible text, even written as a reference, is a path; "?" and "#" start the query.
      {"<a href=\" /u/{{.}}\">", kScript, "<a href=\" /u/javascript:alert%281%29\">"},
      {"<a href=\"&#47;{{.}}\">", kScript, "<a href=\"&#47;javascript:alert%281%29\">"},
      {"<a href=\" &quest;q={{.}}\">", kScript, "<a href=\" &quest;q=javascript%3aalert%281%29\">"},
      {"<a href=\" https://ex.com/{{.}}\">", "a b", "<a href=\" https://ex.com/a%20b\">"},
  };
  RunCases(cases);
}

TEST(EscapeHoles, RecursiveTemplatesMustEndWhereTheirCallsAssume) {
  // R holds a map with U but no R, so each template recurses exactly once before .R is missing and
  // the {{if}} body is skipped.
  const Value kData(Value::Map{{"R", Value::Map{{"U", "javascript:alert(1)"}}}});
  const Case cases[] = {
      {"{{define \"T\"}}{{if .R}}{{template \"T\" .R}}{{.U}}{{end}}<a href=\"{{end}}"
       "{{template \"T\" .}}x\">",
       kData,
       "ERR: template: t.html:1: cannot compute the end context of recursive template \"T\""},
      // Two templates calling each other.
      {"{{define \"A\"}}{{if .R}}{{template \"B\" .R}}{{.U}}{{end}}<a href=\"{{end}}\n"
       "{{define \"B\"}}{{template \"A\" .}}{{end}}\n"
       "{{template \"A\" .}}x\">",
       kData,
       "ERR: template: t.html:2: cannot compute the end context of recursive template \"A\""},
      // A recursion that ends in the attribute it opened, escaped from that end.
      {"{{define \"A\"}}{{if .R}}{{template \"B\" .R}}{{end}}{{.U}}<a href=\"{{end}}\n"
       "{{define \"B\"}}{{template \"A\" .}}\">{{end}}\n"
       "{{template \"A\" .}}\">",
       kData, "\n\njavascript:alert(1)<a href=\"\"><a href=\"\">"},
      // Recursion that ends where it began escapes as before.
      {"{{define \"T\"}}<ul>{{range .}}<li title=\"{{.U}}\">{{template \"T\" .R}}</li>{{end}}"
       "</ul>{{end}}{{template \"T\" .}}",
       Value::List{Value::Map{{"U", "<b>"}, {"R", Value::List{}}}},
       "<ul><li title=\"&lt;b&gt;\"><ul></ul></li></ul>"},
  };
  // Trace of the third row. A(top) calls B(R), which calls A(R). There .R is missing, so R's U is
  // printed as plain text before `<a href="`, and B's `">` returns to text. Top's missing .U then
  // prints nothing before the second `<a href="`. The leading two newlines are the text between
  // the definitions.
  RunCases(cases);
}

// An action right after "&", "&#" or "&amp" could be taken as the rest of that reference, so each
// of these fails the build. This also holds when the "&" comes from an {{if}}.
TEST(EscapeHoles, AValueCannotCompleteACharacterReference) {
  const Case cases[] = {
      {"<a onclick='f(\"&{{.}}\")'>", "quot;,alert(1),",
       "ERR: template: t.html:1: action continues a character reference"},
      {"<a href=\"&{{.}}\">", "#106;avascript:alert(1)",
       "ERR: template: t.html:1: action continues a character reference"},
      {"<a title=\"&#{{.}}\">", 39,
       "ERR: template: t.html:1: action continues a character reference"},
      {"<a title=\"x&amp{{.}}\">", "x",
       "ERR: template: t.html:1: action continues a character reference"},
      {"<a title=\"{{if .}}&{{end}}{{.}}\">", "x",
       "ERR: template: t.html:1: action continues a character reference"},
      // A finished reference or a "&" followed by anything else leaves the value alone.
      {"<a title=\"&amp;{{.}}\">", "lt;", "<a title=\"&amp;lt;\">"},
      {"<a href=\"/s?a=1&b={{.}}\">", "lt;", "<a href=\"/s?a=1&b=lt%3b\">"},
      {"<p>&{{.}}</p>", "lt;", "<p>&lt;</p>"},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace vorkel::platform::tmpl
