/*
 * Checks the JSON response writers byte for byte. Every envelope must carry the JSON content type,
 * end in a line feed and list its own keys alphabetically, while a data object keeps its insertion
 * order. Each Case pairs a writer call with the status it must set and the exact body it must
 * write.
 */
#include "web/http_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "platform/http/response.h"

namespace vorkel::web {
namespace {

namespace json = platform::json;
using platform::http::Recorder;

struct Case {
  std::string name;
  std::function<void(Recorder&)> write;
  int status;
  std::string body;
};

TEST(JSONWriters, WriteEnvelopesWithSortedKeysAndLineFeed) {
  json::Value data = json::Value::Object();
  // Keys are added out of order, and the numbers sit at both ends of the scale: the expected body
  // writes 1234567.0 as 1234567 and keeps 1e-7 in exponent form.
  data.Set("b", 2).Set("a", 0.5).Set("big", 1234567.0).Set("tiny", 1e-7);
  json::Value list = json::Value::Array();
  const std::vector<Case> cases = {
      {"msg escapes", [](Recorder& w) { jsonMsg(w, 400, false, "a<b>&c\u2028"); }, 400,
       R"({"message":"a\u003cb\u003e\u0026c\u2028","success":false})"},
      {"msg invalid utf-8", [](Recorder& w) { jsonMsg(w, 200, true, "x\xff\"\n"); }, 200,
       R"({"message":"x\ufffd\"\n","success":true})"},
      {"payload null is {}", [](Recorder& w) { jsonPayload(w, false, json::Value()); }, 200,
       R"({"data":{},"success":false})"},
      {"payload keeps data order and number forms",
       [&](Recorder& w) { jsonPayload(w, true, data); }, 200,
       R"({"data":{"b":2,"a":0.5,"big":1234567,"tiny":1e-7},"success":true})"},
      {"ok null stays null", [](Recorder& w) { writeOK(w, json::Value(), "done"); }, 200,
       R"({"data":null,"message":"done","success":true})"},
      {"ok empty list stays []", [&](Recorder& w) { writeOK(w, list, ""); }, 200,
       R"({"data":[],"message":"","success":true})"},
      {"err", [](Recorder& w) { writeErr(w, 409, 409, "taken"); }, 409,
       R"({"error_code":409,"message":"taken","success":false})"},
      {"err data first", [&](Recorder& w) { writeErrData(w, 400, 400, "bad", list); }, 400,
       R"({"data":[],"error_code":400,"message":"bad","success":false})"},
      {"login blank redirect left out", [](Recorder& w) { writeLoginJSON(w, true, "hi", "  \t"); },
       200, R"({"message":"hi","success":true})"},
      {"login redirect as given",
       [](Recorder& w) { writeLoginJSON(w, false, "m", " /user/monitors "); }, 200,
       R"({"message":"m","redirect":" /user/monitors ","success":false})"},
      {"unauthorized message untrimmed", [](Recorder& w) { jsonPayloadUnauthorized(w, " gone "); },
       401, R"({"message":" gone ","success":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    c.write(rec);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.body(), c.body + "\n");
  }
}

TEST(JSONWriters, UnauthorizedWithBlankMessageUsesSessionText) {
  // Loads the real language files so a blank unauthorized message is replaced by the
  // admin.error.session translation.
  i18n::SetLanguageBaseDir(VORKEL_SOURCE_DIR "/language");
  ASSERT_TRUE(i18n::InitLocales().ok());
  Recorder rec;
  jsonPayloadUnauthorized(rec, " ");
  EXPECT_EQ(rec.status(), 401);
  EXPECT_EQ(rec.body(), R"({"message":")" + i18n::T("admin.error.session") +
                            R"(","success":false})"
                            "\n");
  // Confirms the text is a real translation, not the key echoed back.
  EXPECT_NE(i18n::T("admin.error.session"), "admin.error.session");
}

}  // namespace
}  // namespace vorkel::web
