// Values written by an attacker against ordinary-looking templates: each table holds the
// payloads that once ran as script or left their context, and what the engine makes of them.
#include <gtest/gtest.h>

#include "platform/tmpl/tmpl.h"
#include "platform/tmpl/tmpl_test_util.h"

namespace vorkel::platform::tmpl {
namespace {

struct Case {
  const char* src;
  Value value;
  const char* want;  // the output, or "ERR: " and the build error
};

void RunCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunTemplate(c.src, c.value), c.want);
  }
}

TEST(EscapeHoles, EndTagNeedsADelimiterAfterItsName) {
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
  RunCases(cases);
}

}  // namespace
}  // namespace vorkel::platform::tmpl
