/*
 * Tests the cross-site guard. NormalizeOrigin reduces an Origin or Referer value to lowercase
 * scheme, host and any non-default port, or to empty for anything unusable. CrossSiteAllowed
 * compares that value with the origin the request was addressed to and with the configured
 * site_url. CrossSiteCheck wraps a handler and answers 403 instead of calling it when the check
 * fails: as JSON for AJAX and API paths, and as an HTML page otherwise. The fixture loads a config
 * whose site_url supplies the second accepted origin.
 */
#include "web/csrf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/config_file.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web_test_util.h"

namespace vorkel::web {
namespace {

namespace http = platform::http;

TEST(CrossSite, NormalizeOrigin) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Ports 443 and 80 are dropped only for their own scheme and IPv6 brackets are kept, while the
  // opaque value null, non-web schemes, relative paths, URLs with credentials and empty input all
  // normalise to empty.
  const Case cases[] = {
      {"https://Example.COM", "https://example.com"},
      {"https://example.com:443/path?q=1", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:8282/a", "http://example.com:8282"},
      {"http://[::1]:80/", "http://[::1]"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"null", ""},
      {"ftp://example.com", ""},
      {"/relative/path", ""},
      {"https://user:pw@example.com/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeOrigin(c.in), c.want);
  }
}

class CrossSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("config.json", std::ios::trunc)
        << R"({"admin": {"site_url": "https://status.example.org/"}})";
    ASSERT_TRUE(config::LoadConfig("config.json").ok());
  }
  // Clears the loaded config so later tests do not inherit this site_url.
  void TearDown() override { config::ResetBaseConfigForTest(); }

  testing::TempRoot root_;
};

TEST_F(CrossSiteTest, RefusesStateChangesFromOtherOrigins) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool cookie;
    const char* origin;   // nullptr: absent
    const char* referer;  // nullptr: absent
    const char* forwarded_proto;
    bool ajax;
    bool allowed;
  };
  // Only state-changing methods carrying session cookies are checked. Origin takes precedence over
  // Referer, a case-insensitive X-Forwarded-Proto of https makes https the expected scheme, and a
  // request with neither header passes while the opaque origin null does not.
  const Case cases[] = {
      {"same origin", "POST", "/admin/users", true, "http://example.com", nullptr, nullptr, false, true},
      {"same origin, default port", "POST", "/admin/users", true, "http://example.com:80", nullptr, nullptr, false, true},
      {"other origin", "POST", "/admin/users", true, "https://evil.example.net", nullptr, nullptr, false, false},
      {"sibling subdomain", "POST", "/admin/users", true, "http://a.example.com", nullptr, nullptr, false, false},
      {"scheme differs", "POST", "/admin/users", true, "https://example.com", nullptr, nullptr, false, false},
      {"forwarded https", "POST", "/admin/users", true, "https://example.com", nullptr, "HTTPS", false, true},
      {"forwarded https, http origin", "POST", "/admin/users", true, "http://example.com", nullptr, "https", false, false},
      {"referer only, same", "POST", "/admin/users", true, nullptr, "http://example.com/admin/users", nullptr, false, true},
      {"referer only, other", "POST", "/admin/users", true, nullptr, "https://evil.example.net/x", nullptr, false, false},
      {"origin wins over referer", "POST", "/admin/users", true, "https://evil.example.net", "http://example.com/", nullptr, false, false},
      {"neither header", "POST", "/admin/users", true, nullptr, nullptr, nullptr, false, true},
      {"opaque origin", "POST", "/admin/users", true, "null", nullptr, nullptr, false, false},
      {"site_url origin", "POST", "/admin/users", true, "https://status.example.org", nullptr, nullptr, false, true},
      {"no session cookie", "POST", "/login", false, "https://evil.example.net", nullptr, nullptr, false, true},
      {"GET is never checked", "GET", "/admin", true, "https://evil.example.net", nullptr, nullptr, false, true},
      {"AJAX form", "POST", "/admin/settings/monitor", true, "https://evil.example.net", nullptr, nullptr, true, false},
      {"API", "DELETE", "/api/monitors/3", true, "https://evil.example.net", nullptr, nullptr, false, false},
      {"admin API", "POST", "/admin/api/mail/test", true, "https://evil.example.net", nullptr, nullptr, false, false},
  };
  // The inner handler answers 204, so a 204 proves the chain let the request through.
  http::Handler chain = CrossSiteCheck([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(204);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::NewRequest(c.method, c.path);
    ASSERT_TRUE(r.ok());
    // Without these cookies, as in the login case, the check is skipped even for another origin.
    if (c.cookie) r->header.Set("Cookie", "qk_token=t; qk_uid=1; qk_uname=root");
    if (c.origin) r->header.Set("Origin", c.origin);
    if (c.referer) r->header.Set("Referer", c.referer);
    if (c.forwarded_proto) r->header.Set("X-Forwarded-Proto", c.forwarded_proto);
    if (c.ajax) r->header.Set("X-Requested-With", "XMLHttpRequest");
    EXPECT_EQ(CrossSiteAllowed(*r), c.allowed);
    http::Recorder rec;
    chain(rec, *r);
    if (c.allowed) {
      EXPECT_EQ(rec.status(), 204);
      continue;
    }
    EXPECT_EQ(rec.status(), 403);
    // A refusal is JSON when the request is AJAX or the path contains /api/, which also covers
    // /admin/api/.
    bool json = c.ajax || std::string(c.path).find("/api/") != std::string::npos;
    if (json) {
      EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_NE(rec.body().find("\"success\":false"), std::string::npos) << rec.body();
    } else {
      EXPECT_EQ(rec.result_header().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(rec.body().find("<h1>403</h1>"), std::string::npos) << rec.body();
    }
  }
}

}  // namespace
}  // namespace vorkel::web
