/*
 * Tests the installer's HTTP endpoints and helpers. Each fixture clears the cached install
 * language bundles and base config, then registers the install routes on a fresh mux. Requests go
 * through the mux with Call, and JSON decodes the replies. Tests write files under TempRoot's
 * path, and the handlers and helpers find them there. The page tests check how FillInstallPage
 * fills the marker comments in install/index.html. The endpoint tests check status codes, headers
 * and exact bodies for installed and uninstalled roots, wrong content types, and failing database
 * configs. Standalone tests cover the admin name rule, placeholder secrets, random strings with a
 * swappable source, and the lock and restart files.
 */
#include "web/install/install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "i18n/install_lang.h"
#include "platform/http/mux.h"
#include "platform/json/json.h"
#include "web/install/install_internal.h"
#include "web/install_state.h"
#include "web/web_test_util.h"

namespace vorkel::web::install {
namespace {

using platform::http::Recorder;
using testing::Serve;
using testing::TempRoot;

// Shares one mux and one temporary root per test; every TEST_F gets a fresh instance, so routes
// and files never carry over.
class InstallTest : public ::testing::Test {
 protected:
  // The resets run before registration so bundles or config cached by an earlier test cannot shape
  // this test's routes or replies.
  InstallTest() {
    i18n::ResetInstallBundlesForTest();
    config::ResetBaseConfigForTest();
    registerInstallRoutes(*mux_);
    // The lambda copies the shared_ptr, so the mux lives as long as router_ does, whatever the
    // member destruction order.
    router_ = [mux = mux_](platform::http::ResponseWriter& w, platform::http::Request& r) {
      mux->ServeHTTP(w, r);
    };
  }
  // Resetting again on teardown leaves no cached bundle or config for standalone tests that don't
  // use the fixture.
  ~InstallTest() override {
    i18n::ResetInstallBundlesForTest();
    config::ResetBaseConfigForTest();
  }

  // Content-Type is set only when non-empty, so passing "" sends a request with no such header at
  // all, which the JSON-only tests rely on.
  Recorder Call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& content_type = "") {
    auto r = platform::http::NewRequest(method, target, body);
    EXPECT_TRUE(r.ok());
    if (!content_type.empty()) r->header.Set("Content-Type", content_type);
    Recorder rec;
    router_(rec, *r);
    return rec;
  }

  // On a parse failure this records the failure with the raw body and returns an empty Value, so
  // the following Find calls see no keys.
  static platform::json::Value JSON(const Recorder& rec) {
    auto v = platform::json::Parse(rec.body());
    EXPECT_TRUE(v.ok()) << rec.body();
    return v.ok() ? *v : platform::json::Value();
  }

  TempRoot root_;
  std::shared_ptr<platform::http::ServeMux> mux_ = std::make_shared<platform::http::ServeMux>();
  platform::http::Handler router_;
};

// Each marker is followed by a placeholder value. The bundle and LANG markers are replaced
// together with their placeholder. LANGS keeps its marker comment and only the bracketed list
// after it is swapped, as the expected body below shows.
constexpr char kFullPage[] =
    "I18N=/*__VK_INSTALL_I18N__*/{};\n"
    "EN=/*__VK_INSTALL_I18N_EN__*/{};\n"
    "LANGS=/*__VK_INSTALL_LANGS__*/[\n  \"x\"\n];\n"
    "LANG=/*__VK_INSTALL_LANG__*/\"\";\n";

// With a valid lang, the page is served uncached and a cookie stores the choice; I18N and EN both
// receive the English bundle as one JSON object.
TEST_F(InstallTest, PageFillsEveryMarker) {
  root_.Write("install/index.html", kFullPage);
  Recorder rec = Call("GET", "/install?lang=en");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.result_header().Get("Cache-Control"), "");
  EXPECT_NE(rec.result_header().Get("Set-Cookie").find("vk_install_lang=en"), std::string::npos);

  auto en = i18n::LoadInstallBundle("en");
  ASSERT_TRUE(en.ok());
  platform::json::Value en_json = platform::json::Value::Object();
  for (const auto& [k, v] : *en) en_json.Set(k, v);
  const std::string en_text = platform::json::Encode(en_json);
  // The expected list holds exactly two entries, en then zh-cn, each with its code and a label
  // looked up through InstallTr.
  const std::string langs = "[{\"code\":\"en\",\"label\":\"" +
                            i18n::InstallTr("en", "lang.label", "en") +
                            "\"},{\"code\":\"zh-cn\",\"label\":\"" +
                            i18n::InstallTr("zh-cn", "lang.label", "") + "\"}]";
  EXPECT_EQ(rec.body(), "I18N=" + en_text + ";\nEN=" + en_text +
                            ";\nLANGS=/*__VK_INSTALL_LANGS__*/" + langs + ";\nLANG=\"en\";\n");
}

// Runs the real page from the source tree through the same filling, so a marker removed from the
// shipped HTML fails here.
TEST_F(InstallTest, ShippedPageCarriesEveryMarker) {
  root_.Write("install/index.html", testing::ReadFile(VORKEL_SOURCE_DIR "/install/index.html"));
  Recorder rec = Call("GET", "/install?lang=en");
  ASSERT_EQ(rec.status(), 200);
  const std::string& body = rec.body();
  EXPECT_NE(body.find("var I18N = {\""), std::string::npos);
  EXPECT_NE(body.find("var I18N_EN = {\""), std::string::npos);
  EXPECT_NE(body.find("var LANGS = /*__VK_INSTALL_LANGS__*/[{\"code\":\"en\""), std::string::npos);
  EXPECT_NE(body.find("var LANG = \"en\";"), std::string::npos);
  // Self-contained: nothing is loaded from another site.
  EXPECT_EQ(body.find("src=\"http"), std::string::npos);
  EXPECT_EQ(body.find("href=\"http"), std::string::npos);
}

// Pins how FillInstallPage treats absent, repeated and malformed markers, without going through
// HTTP.
TEST_F(InstallTest, PageMarkerEdges) {
  struct Case {
    const char* name;
    std::string page;
    std::string want;
  };
  // Filling a bare list marker and cutting off the marker text yields the current language list,
  // so the expected strings follow whatever packs exist.
  const std::string list = install_detail::FillInstallPage("/*__VK_INSTALL_LANGS__*/[]", "en")
                               .substr(std::string("/*__VK_INSTALL_LANGS__*/").size());
  // Every LANGS marker is filled. A LANGS marker must be directly followed by '['; one space
  // leaves it untouched. Only the first LANG marker is replaced.
  const Case cases[] = {
      {"no marker", "<p>plain</p>", "<p>plain</p>"},
      {"two list markers", "/*__VK_INSTALL_LANGS__*/[1]/*__VK_INSTALL_LANGS__*/[2]",
       "/*__VK_INSTALL_LANGS__*/" + list + "/*__VK_INSTALL_LANGS__*/" + list},
      {"list marker without bracket", "/*__VK_INSTALL_LANGS__*/ [1]",
       "/*__VK_INSTALL_LANGS__*/ [1]"},
      {"two language markers", "/*__VK_INSTALL_LANG__*/\"\"/*__VK_INSTALL_LANG__*/\"\"",
       "\"en\"/*__VK_INSTALL_LANG__*/\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install_detail::FillInstallPage(c.page, "en"), c.want);
  }
  // Only the first bundle marker is filled.
  std::string two =
      install_detail::FillInstallPage("/*__VK_INSTALL_I18N__*/{}|/*__VK_INSTALL_I18N__*/{}", "en");
  // The second bundle marker stays literal, while the first no longer appears with its empty
  // object.
  EXPECT_NE(two.find("|/*__VK_INSTALL_I18N__*/{}"), std::string::npos);
  EXPECT_EQ(two.find("/*__VK_INSTALL_I18N__*/{}|"), std::string::npos);
}

// An unknown code gets no cookie and falls back to the first listed pack, but is still echoed into
// the page.
TEST_F(InstallTest, PageUnknownLanguageFallsBackAndStaysEscaped) {
  root_.Write("install/index.html", kFullPage);
  // Neither pack exists: no cookie, the first listed pack's texts, the code as JSON text.
  Recorder rec = Call("GET", "/install?lang=XX%3C%22b");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.result_header().Get("Set-Cookie"), "");
  EXPECT_NE(rec.body().find("LANG=\"xx\\u003c\\\"b\";"), std::string::npos) << rec.body();
  auto first = i18n::LoadInstallBundle(i18n::ListInstallLanguages().front());
  ASSERT_TRUE(first.ok());
  platform::json::Value texts = platform::json::Value::Object();
  for (const auto& [k, v] : *first) texts.Set(k, v);
  // rfind with start 0 is a prefix test: the page must begin with the fallback pack's texts.
  EXPECT_EQ(rec.body().rfind("I18N=" + platform::json::Encode(texts) + ";\n", 0), 0u);
}

// Without a page file the route answers a plain-text 404. Once root_.Install() has run, it
// redirects to / even though the page exists.
TEST_F(InstallTest, PageMissingOrInstalled) {
  Recorder missing = Call("GET", "/install");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "Install page not found\n");

  root_.Write("install/index.html", kFullPage);
  root_.Install();
  Recorder installed = Call("GET", "/install");
  EXPECT_EQ(installed.status(), 302);
  EXPECT_EQ(installed.result_header().Get("Location"), "/");
}

// The check, terms, i18n, languages and version endpoints answer GET whether or not the system is
// installed.
TEST_F(InstallTest, ReadOnlyEndpoints) {
  Recorder check = Call("GET", "/api/install/check");
  EXPECT_EQ(check.body(), "{\"installed\":false,\"success\":true}\n");
  EXPECT_EQ(check.result_header().Get("Content-Type"), "application/json");
  root_.Install();
  EXPECT_EQ(Call("GET", "/api/install/check").body(), "{\"installed\":true,\"success\":true}\n");

  root_.Write(i18n::InstallAgreementPath("en"), "# Terms\n<b>&</b>\n");
  Recorder terms = Call("GET", "/api/install/terms?lang=en");
  EXPECT_EQ(terms.body(),
            "{\"data\":{\"content\":\"# Terms\\n\\u003cb\\u003e\\u0026\\u003c/b\\u003e\\n\"},"
            "\"success\":true}\n");

  // An unknown language still gets 200. The body is the bare flat text map with no success
  // envelope, cacheable for 300 seconds.
  Recorder i18n = Call("GET", "/api/install/i18n?lang=zz");
  EXPECT_EQ(i18n.status(), 200);
  EXPECT_EQ(i18n.result_header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(i18n.result_header().Get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(JSON(i18n).Find("success"), nullptr);
  EXPECT_NE(JSON(i18n).Find("lang.label"), nullptr);

  platform::json::Value langs = JSON(Call("GET", "/api/install/languages"));
  ASSERT_NE(langs.Find("data"), nullptr);
  // Two languages are listed, matching the en and zh-cn pair in the page test.
  EXPECT_EQ(langs.Find("data")->Find("languages")->size(), 2u);

  platform::json::Value version = JSON(Call("GET", "/api/install/version"));
  const platform::json::Value* data = version.Find("data");
  ASSERT_NE(data, nullptr);
  for (const char* key :
       {"version", "release_time", "product_code", "product_name", "brand_name", "brand_team",
        "brand_url", "brand_host", "default_locale", "generator", "copyright_meta"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(data->Find(key), nullptr);
  }
  // release_time must be exactly 8 characters long.
  EXPECT_EQ(data->Find("release_time")->AsString().size(), 8u);
}

// Removing the install and language folders turns terms into a JSON failure, i18n into a
// plain-text 404, and languages into an empty list.
TEST_F(InstallTest, MissingAgreementAndPacks) {
  std::filesystem::remove_all(root_.path() + "/install");
  EXPECT_EQ(Call("GET", "/api/install/terms").body(),
            "{\"message\":\"Unable to read product agreement file\",\"success\":false}\n");
  std::filesystem::remove_all(root_.path() + "/language");
  // Bundles are cached, so without this reset the deleted packs would still be served from memory.
  i18n::ResetInstallBundlesForTest();
  Recorder i18n = Call("GET", "/api/install/i18n?lang=en");
  EXPECT_EQ(i18n.status(), 404);
  EXPECT_EQ(i18n.body(), "install language pack not found\n");
  EXPECT_EQ(JSON(Call("GET", "/api/install/languages")).Find("data")->Find("languages")->size(),
            0u);
}

// HEAD is rejected on the i18n, languages and check-config routes but accepted on the page and the
// other read routes. GET is rejected on the two POST routes.
TEST_F(InstallTest, MethodRules) {
  root_.Write("install/index.html", "page");
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"HEAD", "/api/install/i18n", 405},           {"HEAD", "/api/install/languages", 405},
      {"HEAD", "/api/install/check-config", 405},   {"HEAD", "/install", 200},
      {"HEAD", "/api/install/check", 200},          {"HEAD", "/api/install/terms", 200},
      {"HEAD", "/api/install/version", 200},        {"GET", "/api/install", 405},
      {"GET", "/api/install/import-database", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Recorder rec = Call(c.method, c.target);
    EXPECT_EQ(rec.status(), c.status);
    // The plain-text body is checked only for rejected HEAD requests.
    if (c.status == 405 && std::string(c.method) == "HEAD") {
      EXPECT_EQ(rec.body(), "Method not allowed\n");
    }
  }
}

// Once installed, check-config and import answer a 403 guard before anything else.
TEST_F(InstallTest, InstalledRefusesChangingEndpoints) {
  root_.Install();
  // A broken config is in place, so any config-related message would show that the guard did not
  // run first.
  root_.Write("config.json", "{broken");
  const std::string guard =
      "{\"error_code\":403,\"message\":\"System is already installed. Install APIs are "
      "disabled.\",\"success\":false}\n";
  Recorder check = Call("GET", "/api/install/check-config");
  EXPECT_EQ(check.status(), 403);
  EXPECT_EQ(check.body(), guard);
  Recorder import = Call("POST", "/api/install/import-database", "{}", "application/json");
  EXPECT_EQ(import.status(), 403);
  EXPECT_EQ(import.body(), guard);
  // The install's refusal comes before the body is read.
  Recorder install = Call("POST", "/api/install", "not json", "text/plain");
  // Unlike the guard, install's refusal is a 200 with no error_code, pointing at the lock file.
  EXPECT_EQ(install.status(), 200);
  EXPECT_EQ(install.body(),
            "{\"message\":\"System is already installed. To reinstall, remove "
            "./cache/install.lock first.\",\"success\":false}\n");
}

// Both POST routes answer 415 unless the media type is application/json.
TEST_F(InstallTest, ChangingEndpointsTakeOnlyJSON) {
  // The config is broken so requests that pass the type check stop at a recognisable parse
  // failure.
  root_.Write("config.json", "{broken");
  for (const char* type : {"", "application/x-www-form-urlencoded", "text/plain",
                           "multipart/form-data; boundary=x", "application/jsonp"}) {
    SCOPED_TRACE(type);
    Recorder install = Call("POST", "/api/install", "{}", type);
    EXPECT_EQ(install.status(), 415);
    EXPECT_EQ(install.body(),
              "{\"message\":\"Content-Type must be application/json\",\"success\":false}\n");
    Recorder import = Call("POST", "/api/install/import-database", "{}", type);
    EXPECT_EQ(import.status(), 415);
    // Even the 415 reply from import carries an empty sql_records array.
    EXPECT_EQ(JSON(import).Find("sql_records")->size(), 0u);
  }
  // Parameters and letter case do not matter; the request then reaches the config check.
  Recorder ok = Call("POST", "/api/install/import-database", "", "Application/JSON; charset=utf-8");
  EXPECT_EQ(JSON(ok).Find("message")->AsString(), "Failed to parse config file");
}

// The database check's failures as each endpoint words them.
TEST_F(InstallTest, DatabaseCheckFailuresPerEndpoint) {
  // check_message is what check-config says; other_message is what import and install say for the
  // same config.
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    const char* check_message;
    const char* other_message;
    bool error;           // the reply carries "error"
    bool config_missing;  // check-config says "config_missing"
  };
  // The missing and blank-user cases gain a hint to configure config.json for import and install.
  // check-config flags config_missing for every case except the unreachable one. Only the
  // blank-user reply omits "error".
  const Case cases[] = {
      {"missing", nullptr, "Failed to read config file",
       "Failed to read config file. Please configure config.json first.", true, true},
      {"broken", "{\"database\":", "Failed to parse config file", "Failed to parse config file",
       true, true},
      {"port as number", "{\"database\":{\"user\":\"u\",\"port\":3306}}",
       "Failed to parse config file", "Failed to parse config file", true, true},
      {"blank user", "{\"database\":{\"user\":\"  \"}}", "Database user not configured",
       "Database user not configured. Please configure config.json first.", false, true},
      {"unreachable", "{\"database\":{\"user\":\"u\",\"host\":\"127.0.0.1\",\"port\":\"1\"}}",
       "Database connection failed", "Database connection failed", true, false},
  };
  // A valid admin body lets install pass request validation and reach the same database check.
  const std::string install_body =
      "{\"admin_username\":\"admin\",\"admin_password\":\"s3cret-pass\",\"admin_email\":\"a@b.c\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so the missing case has none and no earlier case's config leaks
    // into the next.
    std::filesystem::remove(root_.path() + "/config.json");
    if (c.config != nullptr) root_.Write("config.json", c.config);

    platform::json::Value check = JSON(Call("GET", "/api/install/check-config"));
    EXPECT_FALSE(check.Find("success")->AsBool());
    EXPECT_EQ(check.Find("message")->AsString(), c.check_message);
    EXPECT_EQ(check.Find("error") != nullptr, c.error);
    EXPECT_EQ(check.Find("config_missing") != nullptr, c.config_missing);
    // Only import replies carry sql_records, and there it is always an array.
    EXPECT_EQ(check.Find("sql_records"), nullptr);

    platform::json::Value import =
        JSON(Call("POST", "/api/install/import-database", "{}", "application/json"));
    EXPECT_EQ(import.Find("message")->AsString(), c.other_message);
    EXPECT_EQ(import.Find("error") != nullptr, c.error);
    EXPECT_EQ(import.Find("config_missing"), nullptr);
    ASSERT_NE(import.Find("sql_records"), nullptr);
    EXPECT_TRUE(import.Find("sql_records")->is_array());

    platform::json::Value install =
        JSON(Call("POST", "/api/install", install_body, "application/json"));
    EXPECT_EQ(install.Find("message")->AsString(), c.other_message);
    EXPECT_EQ(install.Find("error") != nullptr, c.error);
    EXPECT_EQ(install.Find("config_missing"), nullptr);
    EXPECT_EQ(install.Find("sql_records"), nullptr);
  }
  // The check's defaults stay in memory: config.json is not rewritten.
  EXPECT_EQ(testing::ReadFile(root_.path() + "/config.json"),
            "{\"database\":{\"user\":\"u\",\"host\":\"127.0.0.1\",\"port\":\"1\"}}");
}

// No config.json exists here, yet every reply is about the request, so install validates its body
// before reading the config.
TEST_F(InstallTest, InstallRequestValidation) {
  struct Case {
    const char* body;
    const char* message;
    bool error;
  };
  // Unparseable or wrongly typed bodies (empty, truncated, a number for the name, a top-level
  // array) give "Invalid request parameters" with "error". Parseable bodies with missing or empty
  // fields, including null, give "incomplete" without it. The username rule is checked last.
  const Case cases[] = {
      {"", "Invalid request parameters", true},
      {"{\"admin_username\":", "Invalid request parameters", true},
      {"{\"admin_username\":1,\"admin_password\":\"x\",\"admin_email\":\"e\"}",
       "Invalid request parameters", true},
      {"[]", "Invalid request parameters", true},
      {"{}", "Admin information is incomplete", false},
      {"null", "Admin information is incomplete", false},
      {"{\"admin_username\":\"admin\",\"admin_password\":\"\",\"admin_email\":\"e\"}",
       "Admin information is incomplete", false},
      {"{\"admin_username\":\"ad\",\"admin_password\":\"secret1\",\"admin_email\":\"e\"}",
       "Admin username must be 3 to 32 letters, digits or underscores", false},
      {"{\"admin_username\":\"a d m\",\"admin_password\":\"secret1\",\"admin_email\":\"e\"}",
       "Admin username must be 3 to 32 letters, digits or underscores", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Recorder rec = Call("POST", "/api/install", c.body, "application/json");
    EXPECT_EQ(rec.status(), 200);
    platform::json::Value v = JSON(rec);
    EXPECT_EQ(v.Find("message")->AsString(), c.message);
    EXPECT_EQ(v.Find("error") != nullptr, c.error);
  }
}

// Names must be 3 to 32 ASCII letters, digits or underscores. "ab" has 2 characters; the bad
// alphabet string has 33. Hyphen, space, semicolon, quote and non-ASCII text are refused.
TEST(InstallAdminUsername, Rule) {
  for (const char* ok : {"abc", "Admin_01", "___", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(validInstallAdminUsername(ok)) << ok;
  }
  for (const char* bad : {"ab", "abcdefghijklmnopqrstuvwxyz0123456", "ad-min", "ad min", "admin;",
                          "名字名字", "a\"b"}) {
    EXPECT_FALSE(validInstallAdminUsername(bad)) << bad;
  }
}

// Blank text and placeholder wordings count in any letter case, with a hyphen, an underscore or no
// separator. "change me" with a plain space does not count.
TEST(InstallSiteSecret, NeedsGenerate) {
  for (const char* yes : {"", "   ", "please-change", "CHANGE-ME", "x_Change_Me_y", "ChangeMe",
                          "my your_token here", "Default_Secret", "tollmere_change_me"}) {
    EXPECT_TRUE(siteSecretNeedsGenerate(yes)) << yes;
  }
  for (const char* no : {"vorkel_abc", "change me", "s3cr3t-value-of-mine"}) {
    EXPECT_FALSE(siteSecretNeedsGenerate(no)) << no;
  }
}

// The output is exactly n characters from the URL-safe base64 alphabet, and two calls differ.
TEST(InstallRandomString, URLSafeAndFailsWithTheSource) {
  auto a = generateRandomString(48);
  auto b = generateRandomString(48);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Two bytes give four characters with padding; a longer n is not padded out.
  auto short_text = generateRandomString(1);
  ASSERT_TRUE(short_text.ok());
  EXPECT_EQ(short_text->size(), 1u);

  // The stub source makes every read fail, and its error message must come back unchanged.
  install_detail::SetRandomSourceForTest(
      [](size_t) -> platform::Result<std::string> { return platform::Errorf("no entropy"); });
  auto failed = generateRandomString(48);
  // The real source is restored before the assertions, so a failing ASSERT cannot leave the stub
  // in place for later tests.
  install_detail::SetRandomSourceForTest(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no entropy");
}

// The cache folder is deleted first, so createInstallLock must create it before writing the lock
// and the restart marker.
TEST_F(InstallTest, LockAndRestartMarker) {
  std::filesystem::remove_all(root_.path() + "/cache");
  ASSERT_TRUE(createInstallLock().ok());
  EXPECT_EQ(testing::ReadFile(kInstallLockPath), installLockBody());
  // Masking with perms::all drops the file-type bits, leaving just the mode, which must be 0644.
  EXPECT_EQ(std::filesystem::status(kInstallLockPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  std::string marker = testing::ReadFile(kNeedRestartPath);
  // The restart marker holds only digits, at least 19 of them.
  EXPECT_GE(marker.size(), 19u);
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;

  // The lock is created exclusively: a second writer does not pass.
  auto again = createInstallLock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "install lock already exists");
}

}  // namespace
}  // namespace vorkel::web::install
