/*
 * Tests the template engine apart from escaping: parsing, evaluating actions and builtins, error
 * messages with file and line, and the namespace shared by files parsed into one SetBuilder. It
 * also covers reading templates from disk, running one built Set from many threads, and Value's
 * text and JSON forms. Most tables go through RunTemplate with TestData and TestFuncs. The other
 * tests drive the builder themselves in the order they require: Parse each file, then Build, then
 * Execute a template by name on the shared Set.
 */
#include "platform/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/tmpl/tmpl_test_util.h"

namespace vorkel::platform::tmpl {
namespace {

// M's keys are listed b before a, so the rows can show that range and printing use key order, not
// insertion order. Empty is an empty list, as distinct from a key that is absent.
Value TestData() {
  return Value::Map{
      {"Name", "Ann"},
      {"N", 3},
      {"F", 2.5},
      {"Yes", true},
      {"No", false},
      {"L", Value::List{"a", "b", "c"}},
      {"M", Value::Map{{"b", 2}, {"a", 1}}},
      {"Empty", Value::List{}},
      {"User", Value::Map{{"IsAdmin", true}, {"Name", "Bo"}}},
      {"Rows", Value::List{Value::Map{{"Name", "r0"}}}},
  };
}

// "cat" joins the ToString form of each argument in order. So cat "a" 1 | cat "b" runs cat("b",
// "a1") and gives "ba1", the piped value going last. "fail" always returns an error.
FuncMap TestFuncs() {
  FuncMap f;
  f["cat"] = [](std::span<const Value> args) -> Result<Value> {
    std::string s;
    for (const Value& a : args) s += a.ToString();
    return Value(s);
  };
  f["fail"] = [](std::span<const Value>) -> Result<Value> { return Error("boom"); };
  return f;
}

// Missing keys, even nested ones, print as nothing and count as false, and so do 0.0 and "". "{{
// -3 }}" is the number -3, since a trim marker needs a space after its dash. The string literal's
// quote comes out as &#34; because the output is escaped as HTML text. "or 1 (index .L 99)" yields
// 1 with no range error. len of a string counts bytes. Template "v" sees $ as the dot passed to
// it, 3.
TEST(Template, ActionsAndBuiltins) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      // Fields, keys and missing keys.
      {"{{.Name}} {{.User.Name}} {{$.User.IsAdmin}}", "Ann Bo true"},
      {"[{{.Missing}}][{{.Missing.Deep}}][{{.User.Missing}}]", "[][][]"},
      {"{{(index .Rows 0).Name}}", "r0"},
      // Conditions.
      {"{{if .Yes}}y{{else}}n{{end}}", "y"},
      {"{{if .No}}a{{else if .Empty}}b{{else if .N}}c{{.N}}{{else}}d{{end}}", "c3"},
      {"{{if .Missing}}a{{else}}b{{end}}{{if 0.0}}x{{end}}{{if \"\"}}x{{end}}", "b"},
      // Range over lists, maps in key order, empty and missing values.
      {"{{range .L}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $v := .L}}{{$i}}={{$v}},{{end}}", "0=a,1=b,2=c,"},
      {"{{range $v := .L}}{{$v}}{{end}}", "abc"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .Empty}}x{{else}}none{{end}}|{{range .Missing}}x{{else}}nil{{end}}", "none|nil"},
      // With.
      {"{{with .User}}{{.Name}}{{end}}{{with .Missing}}x{{else}}-{{end}}", "Bo-"},
      // Variables: declaration, assignment across blocks, $ inside range.
      {"{{$x := 1}}{{if true}}{{$x = 5}}{{end}}{{$x}}", "5"},
      {"{{$n := .Name}}{{range .L}}{{$n}}{{$.N}}{{end}}", "Ann3Ann3Ann3"},
      {"{{if $u := .User}}{{$u.Name}}{{end}}", "Bo"},
      // Comments and trim markers.
      {"a{{/* note */}}b", "ab"},
      {"a \n {{- /* note */ -}} \n b", "ab"},
      {"a  {{- .Name -}}  b {{ -3 }}", "aAnnb -3"},
      // Literals.
      {"{{\"q\\\"t\"}} {{`raw\\n`}} {{1.5}} {{0x10}} {{-2}} {{true}} {{1e3}}",
       "q&#34;t raw\\n 1.5 16 -2 true 1000"},
      // Pipelines and parenthesised calls; a piped value is the last argument.
      {"{{.Name | printf \"%s!\"}}", "Ann!"},
      {"{{cat \"a\" 1 | cat \"b\"}}", "ba1"},
      {"{{printf \"%d-%s\" .N (index .L 1)}}", "3-b"},
      {"{{printf \"%05.1f|%v|%v|%v\" .F .L .M .Missing}}",
       "002.5|[a b c]|map[a:1 b:2]|&lt;nil&gt;"},
      // Comparisons.
      {"{{eq .N 3}} {{eq .Name \"x\" \"Ann\"}} {{ne 1 2}} {{eq .Missing .Nothing}} {{eq 2 2.0}}",
       "true true true true true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2}} {{lt 1 2.5}}",
       "true true true false true"},
      // and / or give the deciding value and stop there.
      {"{{and 1 0 2}} {{or 0 \"\" \"z\"}} {{and .Yes .Name}} {{or 1 (index .L 99)}}", "0 z Ann 1"},
      {"{{not .No}} {{not .L}}", "true false"},
      {"{{len .L}} {{len .M}} {{len \"h\xC3\xA9llo\"}}", "3 2 6"},
      {"{{index .M \"a\"}}[{{index .M \"zz\"}}]{{index .L 2}}", "1[]c"},
      // Named templates, blocks and the dot they receive.
      {"{{define \"x\"}}<b>{{.}}</b>{{end}}{{template \"x\" .Name}}", "<b>Ann</b>"},
      {"{{define \"y\"}}[{{.}}]{{end}}{{template \"y\"}}", "[]"},
      {"{{block \"z\" .N}}n={{.}}{{end}}", "n=3"},
      {"{{define \"v\"}}{{$}}{{end}}{{$x := 1}}{{template \"v\" .N}}", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // TestData() and TestFuncs() are built afresh for each row.
    EXPECT_EQ(RunTemplate(c.src, TestData(), TestFuncs()), c.want);
  }
}

TEST(Template, ExecutionErrors) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{index .L 5}}",
       "ERR: template: t.html:1: executing \"t.html\": error calling index: "
       "index out of range: 5"},
      {"\n{{.Name.X}}",
       "ERR: template: t.html:2: executing \"t.html\": can't evaluate field X "
       "in type string"},
      {"{{len 3}}",
       "ERR: template: t.html:1: executing \"t.html\": error calling len: len of "
       "type int"},
      {"{{lt .L 1}}",
       "ERR: template: t.html:1: executing \"t.html\": error calling lt: "
       "incompatible types for comparison"},
      {"{{range .N}}{{end}}",
       "ERR: template: t.html:1: executing \"t.html\": range can't "
       "iterate over 3"},
      {"{{define \"d\"}}\n{{fail 1}}{{end}}{{template \"d\"}}",
       "ERR: template: t.html:2: executing \"d\": error calling fail: boom"},
      {"{{template \"nope\"}}", "ERR: template: t.html:1: no such template \"nope\""},
      {"{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}",
       "ERR: template: r: exceeded maximum template depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunTemplate(c.src, TestData(), TestFuncs()), c.want);
  }
}

// Is(boom) finds the function's own error inside the one Execute returns, so a caller can test for
// that cause rather than match message text.
TEST(Template, FunctionErrorKeepsItsCause) {
  const Error boom("boom");
  FuncMap f;
  // boom is captured by reference; the lambda runs only inside Execute below, while boom is still
  // alive.
  f["fail"] = [&](std::span<const Value>) -> Result<Value> { return boom; };
  SetBuilder b(std::move(f));
  ASSERT_TRUE(b.Parse("t.html", "before{{fail}}after").ok());
  auto set = b.Build();
  ASSERT_TRUE(set.ok());
  auto out = (*set)->Execute("t.html", Value());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(boom));
}

TEST(Template, ParseErrorsNameFileAndLine) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"line one\n{{nosuch 1}}", "template: t.html:2: function \"nosuch\" not defined"},
      {"{{if .X}}\n", "template: t.html:2: unexpected EOF in if"},
      {"x\n{{end}}", "template: t.html:2: unexpected {{end}}"},
      {"x\n{{else}}", "template: t.html:2: unexpected {{else}}"},
      {"{{$y}}", "template: t.html:1: undefined variable \"$y\""},
      {"{{$y = 1}}", "template: t.html:1: undefined variable \"$y\""},
      {"a\n\nb{{.X", "template: t.html:3: unclosed action"},
      {"{{\"abc}}", "template: t.html:1: unterminated quoted string"},
      {"{{define \"a\"}}\n{{define \"b\"}}{{end}}{{end}}",
       "template: t.html:2: unexpected define inside a template"},
      {"{{1 2}}", "template: t.html:1: can't give argument to non-function"},
      {"{{.X | .Y}}", "template: t.html:1: non-function in a later pipeline stage"},
      {"{{/* open", "template: t.html:1: unclosed comment"},
      {"{{range $a, $b, $c := .L}}{{end}}", "template: t.html:1: too many declarations in command"},
      {"{{if\n.X}}\n{{bad}}{{end}}", "template: t.html:3: function \"bad\" not defined"},
      {"{{if}}{{end}}", "template: t.html:1: missing value for command"},
      {"{{range .L}}{{else}}{{else}}{{end}}", "template: t.html:1: expected end; found else"},
      {"{{template .X}}", "template: t.html:1: template: name must be a string"},
      {"{{ % }}", "template: t.html:1: unexpected \"%\" in command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // A fresh builder per row, so no row sees definitions left by another.
    SetBuilder b(TestFuncs());
    auto r = b.Parse("t.html", c.src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Definitions from all files share one namespace, and a later file's "part" replaces the earlier
// one, so "page" from a.html prints A2.
TEST(Template, NamespaceAcrossFiles) {
  SetBuilder b({});
  ASSERT_TRUE(b.Parse("a.html",
                      "{{define \"page\"}}A{{template \"part\"}}{{end}}"
                      "{{define \"part\"}}1{{end}}")
                  .ok());
  ASSERT_TRUE(b.Parse("b.html", "{{define \"part\"}}2{{end}}").ok());
  // A file that fails adds none of its definitions.
  EXPECT_FALSE(b.Parse("c.html", "{{define \"part\"}}3{{end}}{{bad}}").ok());
  auto set = b.Build();
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->Execute("page", Value()).value_or("?"), "A2");
  EXPECT_TRUE((*set)->Has("part"));
  // Files of only definitions add no template of their own.
  EXPECT_FALSE((*set)->Has("a.html"));
  auto missing = (*set)->Execute("zz", Value());
  ASSERT_FALSE(missing.ok());
  // An undefined name is only caught at Execute, and its error carries no file or line.
  EXPECT_EQ(missing.error().message(), "template: \"zz\" is undefined");
}

TEST(Template, ParseFiles) {
  const std::string path = ::testing::TempDir() + "/tmpl_parse_files.html";
  // The temporary ofstream is flushed and closed at the end of this statement, before ParseFiles
  // opens the file.
  std::ofstream(path) << "{{define \"p\"}}<p>{{.}}</p>{{end}}";
  const std::string paths[] = {path};
  // Parses every path and builds the Set in one call, here with an empty function map.
  auto set = ParseFiles({}, paths);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->Execute("p", Value("<")).value_or("?"), "<p>&lt;</p>");
  std::remove(path.c_str());

  const std::string missing[] = {"/nonexistent/x.html"};
  auto bad = ParseFiles({}, missing);
  ASSERT_FALSE(bad.ok());
  // The message holds the path and the system's text for the failed open.
  EXPECT_EQ(bad.error().message(), "template: open /nonexistent/x.html: No such file or directory");
}

// Eight threads each run "page" 200 times on one built Set with the same data, and every result
// must equal the single-threaded output computed before they start.
TEST(Template, ManyThreadsExecuteOneSet) {
  SetBuilder b(TestFuncs());
  ASSERT_TRUE(b.Parse("t.html",
                      "{{define \"row\"}}<li title=\"{{.}}\">{{cat . \"!\"}}</li>{{end}}"
                      "{{define \"page\"}}<ul>{{range $i, $v := .L}}{{template \"row\" $v}}"
                      "{{end}}</ul><script>var m = {{.M}};</script>{{end}}")
                  .ok());
  auto built = b.Build();
  ASSERT_TRUE(built.ok());
  // The threads reach the Set only through this pointer to const, so Execute is all they call.
  std::shared_ptr<const Set> set = *built;
  const Value data = TestData();
  const std::string want = set->Execute("page", data).value_or("?");
  ASSERT_EQ(want,
            "<ul><li title=\"a\">a!</li><li title=\"b\">b!</li><li title=\"c\">c!</li></ul>"
            "<script>var m = {\"a\":1,\"b\":2};</script>");
  // Atomic because several threads may increment it at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (set->Execute("page", data).value_or("") != want) ++mismatches;
      }
    });
  }
  // Joining every thread before the check also keeps set, data and want, captured by reference,
  // alive while the threads use them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Value, TextFormsAndJSON) {
  const Value v = Value::Map{{"b", Value::List{1, 2.5, "x", nullptr}}, {"a", true}};
  EXPECT_EQ(v.ToString(), "map[a:true b:[1 2.5 x <nil>]]");
  EXPECT_EQ(ToJSON(v).value_or("?"), "{\"a\":true,\"b\":[1,2.5,\"x\",null]}");
  EXPECT_EQ(ToJSON(Value("<a&b>\xE2\x80\xA8\xFF\n")).value_or("?"),
            "\"\\u003ca\\u0026b\\u003e\\u2028\\ufffd\\n\"");
  EXPECT_EQ(ToJSON(Value(1e21)).value_or("?"), "1e+21");
  EXPECT_EQ(ToJSON(Value(1e-7)).value_or("?"), "1e-7");
  EXPECT_EQ(ToJSON(Value(100.0)).value_or("?"), "100");
  EXPECT_FALSE(ToJSON(Value(std::nan(""))).ok());
  const Value copy = v;  // copies share their contents
  // Comparing addresses shows that the copy's map() is the very same object, not an equal one.
  EXPECT_EQ(&copy.map(), &v.map());
}

}  // namespace
}  // namespace vorkel::platform::tmpl
