/*
 * Exercises three request stages against recorded responses: the locale middleware, the locale
 * switch endpoint and the not-found middleware. A GET or HEAD that carries qk_locale gets a 302
 * back to the same local path without that key, plus a locale cookie. Other methods, and values
 * that name no known locale, reach the inner handler with the locale bound for that request only.
 * The not-found cases show which requests have an inner 404 swapped for a rendered page, and which
 * headers survive the swap. Most tests create a TempRoot before any request runs.
 */
#include "web/locale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "web/notfound.h"
#include "web/web_test_util.h"

namespace vorkel::web {
namespace {

using platform::http::Recorder;

// Echoes the locale the inner handler sees, from the context and from the binding.
void Echo(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Writes the context locale, then the bound locale, joined by "|". A body of "zh-cn|zh-cn"
  // therefore proves both sources agree inside the handler.
  w.Write(i18n::LocaleFromContext(&r) + "|" + i18n::CurrentLocale());
}

// Each case names the expected Location and the start of the cookie. "/?qk_locale=en&b=2&a=1"
// comes back as "/?a=1&b=2", so the remaining keys are sorted. "zh-CN" and "cn" both become
// "zh-cn", and with "cn" then "en" the first value decides. "%20y" is re-encoded as "+y". Leading
// "//" and dot segments collapse, so the Location always stays a single-slash local path.
TEST(LocaleStage, RedirectsAskedLocaleOnGetAndHead) {
  testing::TempRoot root;
  struct Case {
    std::string method;
    std::string target;
    std::string location;
    std::string cookie;
  };
  const std::vector<Case> cases = {
      {"GET", "/?qk_locale=en&b=2&a=1", "/?a=1&b=2", "qk_locale=en"},
      {"HEAD", "/?qk_locale=zh-CN", "/", "qk_locale=zh-cn"},
      {"GET", "/user/monitors?x=%20y&qk_locale=cn&qk_locale=en", "/user/monitors?x=+y",
       "qk_locale=zh-cn"},
      {"GET", "/a%2Fb/?qk_locale=en", "/a%2Fb/", "qk_locale=en"},
      // Never off-site, however the path begins.
      {"GET", "//evil.example/?qk_locale=en", "/evil.example/", "qk_locale=en"},
      {"GET", "/%5Cevil.example/?qk_locale=en", "/%5Cevil.example/", "qk_locale=en"},
      {"GET", "/./../x/?qk_locale=en", "/x/", "qk_locale=en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Echo is never expected to write here, because every case ends in a redirect.
    Recorder rec = testing::Serve(LocaleMiddleware(Echo), c.method, c.target);
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(rec.result_header().Get("Location"), c.location);
    // Only the cookie's name and value prefix is compared; the attributes are checked in the next
    // test.
    EXPECT_EQ(rec.result_header().Get("Set-Cookie").substr(0, c.cookie.size()), c.cookie);
  }
}

// Cases where the stage does not redirect. A POST with qk_locale applies it directly and overrides
// an existing cookie. An unknown or path-like value falls back to the cookie, or to "en" when
// there is none, and a cookie of "ZH" is normalised to "zh-cn". Every case rewrites the cookie
// with Path=/, SameSite=Lax and a Max-Age of 31536000 seconds, which is 365 days.
TEST(LocaleStage, OtherMethodsAndUnknownLocalesGoOn) {
  testing::TempRoot root;
  struct Case {
    std::string method;
    std::string target;
    std::string cookie_in;
    std::string seen;
    std::string cookie_out;
  };
  const std::vector<Case> cases = {
      {"POST", "/login?qk_locale=zh-cn", "", "zh-cn|zh-cn", "qk_locale=zh-cn"},
      {"POST", "/login?qk_locale=en", "qk_locale=zh-cn", "en|en", "qk_locale=en"},
      {"GET", "/?qk_locale=xx", "", "en|en", "qk_locale=en"},
      {"GET", "/?qk_locale=xx", "qk_locale=zh-cn", "zh-cn|zh-cn", "qk_locale=zh-cn"},
      {"GET", "/?qk_locale=../en", "", "en|en", "qk_locale=en"},
      {"GET", "/", "qk_locale=ZH", "zh-cn|zh-cn", "qk_locale=zh-cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.cookie_in);
    auto r = platform::http::NewRequest(c.method, c.target);
    ASSERT_TRUE(r.ok());
    // The cookie is set only when a case gives one, so the cases with no cookie test the fallback
    // to "en".
    if (!c.cookie_in.empty()) r->header.Set("Cookie", c.cookie_in);
    Recorder rec;
    // The middleware is called directly instead of through Serve, so that the Cookie header can be
    // set on the request first.
    LocaleMiddleware(Echo)(rec, *r);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), c.seen);
    // After the loop, CurrentLocale is expected to be "en" again, even though earlier cases bound
    // "zh-cn".
    EXPECT_EQ(rec.result_header().Get("Set-Cookie"),
              c.cookie_out + "; Path=/; Max-Age=31536000; SameSite=Lax");
  }
  // The binding ends with the request.
  EXPECT_EQ(i18n::CurrentLocale(), "en");
}

// Returns "" when the query has no qk_locale key, even if other keys are present. An empty
// qk_locale value still counts as present and yields the bare path. Otherwise the result is the
// path plus the remaining keys sorted by name. Values of a repeated key keep their order
// ("z=1&z=0" stays ahead of nothing else but after "a="), and percent escapes in the path stay as
// sent.
TEST(LocaleStage, StripLocaleQueryURL) {
  struct Case {
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/p?a=1", ""},
      {"/p", ""},
      {"/p?qk_locale=", "/p"},
      {"/p?qk_locale=en&qk_locale=zh-cn&z=1&z=0&a=", "/p?a=&z=1&z=0"},
      {"/caf%C3%A9?qk_locale=en", "/caf%C3%A9"},
      {"/a%20b?qk_locale=en", "/a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = platform::http::NewRequest("GET", c.target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(stripLocaleQueryURL(*r), c.want);
  }
}

// The handler reads the form field "locale" and folds its case. Aliases also map: "EN" becomes
// "en" and "zh-hans" becomes "zh-cn". The reply is a JSON body with the normalised name, plus a
// cookie. "fr", an empty value and a missing field all get a 400 with the translated
// invalid-request message and no cookie.
TEST(LocaleSwitch, AcceptsLoadedLocalesOnly) {
  testing::TempRoot root;
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string cookie;
  };
  const std::string invalid = i18n::T("error_invalid_request");
  // If T fell back to returning the key itself, the 400 cases would pass without proving that
  // translations are loaded.
  ASSERT_NE(invalid, "error_invalid_request");
  const std::vector<Case> cases = {
      {"locale=EN", 200, R"({"data":{"locale":"en"},"success":true})", "qk_locale=en"},
      {"locale=zh-hans", 200, R"({"data":{"locale":"zh-cn"},"success":true})", "qk_locale=zh-cn"},
      {"locale=fr", 400, R"({"message":")" + invalid + R"(","success":false})", ""},
      {"locale=", 400, R"({"message":")" + invalid + R"(","success":false})", ""},
      {"", 400, R"({"message":")" + invalid + R"(","success":false})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = platform::http::NewRequest("POST", "/api/locale/switch", c.body);
    ASSERT_TRUE(r.ok());
    r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    Recorder rec;
    HandleAPILocaleSwitch(rec, *r);
    EXPECT_EQ(rec.status(), c.status);
    // The JSON writer ends every reply with a newline, so the whole body is compared including it.
    EXPECT_EQ(rec.body(), c.reply + "\n");
    EXPECT_EQ(rec.result_header().Get("Set-Cookie").substr(0, c.cookie.size()), c.cookie);
    // Has shows that failing cases set no cookie at all, which a prefix match against an empty
    // string cannot show.
    EXPECT_EQ(rec.result_header().Has("Set-Cookie"), !c.cookie.empty());
  }
}

TEST(NotFoundStage, ReplacesOnlyPageRequests) {
  testing::TempRoot root;
  // The marker renderers make the page body "notfound:<locale>", so each case can check which
  // locale rendered the page.
  SetPageRenderers(testing::MarkerRenderers());
  bool held = false;
  auto inner = [&held](platform::http::ResponseWriter& w, platform::http::Request& r) {
    w.header().Set("X-Inner", "1");
    w.header().Set("X-Frame-Options", "DENY");
    w.WriteHeader(r.path == "/ok" ? 200 : 404);
    // Handlers skip rendering a page the stage will replace.
    held = notFoundAnswerHeld(w);
    w.Write("inner");
  };
  struct Case {
    std::string method;
    std::string target;
    std::string accept;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"GET", "/x/y", "text/html,application/xhtml+xml", true},
      {"HEAD", "/x/y", "", true},
      {"GET", "/x/y?qk_locale=zh-cn", "*/*", true},
      {"GET", "/x/y", "application/json", false},
      {"GET", "/x/y", "image/png", false},
      {"POST", "/x/y", "text/html", false},
      {"GET", "/api/x", "text/html", false},
      {"GET", "/static/x.css", "", false},
      {"GET", "/assets/x.css", "", false},
      {"GET", "/language/en/x.json", "", false},
      {"GET", "/captcha/1.png", "", false},
      {"GET", "/ok", "text/html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.accept);
    auto r = platform::http::NewRequest(c.method, c.target);
    ASSERT_TRUE(r.ok());
    if (!c.accept.empty()) r->header.Set("Accept", c.accept);
    // isHTMLRequest is true for every replaced case and also for "/ok".
    EXPECT_EQ(isHTMLRequest(*r), c.replaced || c.target == "/ok");
    Recorder rec;
    // This header is set before the stage runs and must survive a replacement. When the answer
    // passes through, Values must show the inner handler's "DENY" alone, with no leftover
    // "SAMEORIGIN" beside it.
    rec.header().Set("X-Frame-Options", "SAMEORIGIN");
    NotFoundMiddleware(inner)(rec, *r);
    EXPECT_EQ(held, c.replaced);
    EXPECT_FALSE(notFoundAnswerHeld(rec));
    const auto& h = rec.result_header();
    if (c.replaced) {
      EXPECT_EQ(rec.status(), 404);
      bool zh = c.target.find("zh-cn") != std::string::npos;
      EXPECT_EQ(rec.body(), zh ? "notfound:zh-cn" : "notfound:en");
      EXPECT_FALSE(h.Has("X-Inner"));
      EXPECT_EQ(h.Get("X-Frame-Options"), "SAMEORIGIN");
    } else {
      EXPECT_EQ(rec.status(), c.target == "/ok" ? 200 : 404);
      EXPECT_EQ(rec.body(), "inner");
      EXPECT_EQ(h.Get("X-Inner"), "1");
      EXPECT_EQ(h.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    }
  }
}

}  // namespace
}  // namespace vorkel::web
