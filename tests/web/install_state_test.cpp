/*
 * Tests the install-state helpers around the main server. installCheckMiddleware gates paths on
 * the install lock, and IsInstalled and EnsureInstallLockForExisting read and create that lock.
 * Further tests cover the lock text, clearing the restart marker, the default listen address,
 * project-root resolution from a config path, and the SecurityHeaders wrapper. Each test builds
 * its own TempRoot.
 */
#include "web/install_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/product.h"
#include "web/security_headers.h"
#include "web/web_test_util.h"

namespace vorkel::web {
namespace {

using platform::http::Recorder;

// Writes "inner", so a reply with that body proves the middleware let the request through.
void Inner(platform::http::ResponseWriter& w, platform::http::Request&) { w.Write("inner"); }

// Without the lock, paths pass by prefix with no segment boundary, as "/installer" and
// "/api/installx" show. "/static", "/cache/x", "/robots.txt/" and "/api" are redirected, while
// deeper /api/ paths get a 503 JSON reply.
TEST(InstallCheck, ExemptPathsPassAndOthersWaitForTheLock) {
  testing::TempRoot root;
  const std::string not_installed =
      "{\"message\":\"System is not installed. Please open /install\",\"success\":false}\n";
  struct Case {
    std::string path;
    int status;  // Without the lock; every path passes with it.
  };
  const std::vector<Case> cases = {
      {"/install", 200},
      {"/installer", 200},
      {"/install/step", 200},
      {"/api/install", 200},
      {"/api/installx", 200},
      {"/static/app.css", 200},
      {"/template/x", 200},
      {"/assets/a.js", 200},
      {"/language/en/x", 200},
      {"/cache/logo/a.png", 200},
      {"/favicon.ico", 200},
      {"/robots.txt", 200},
      {"/sitemap.xml", 200},
      {"/", 302},
      {"/static", 302},
      {"/cache/x", 302},
      {"/robots.txt/", 302},
      {"/login", 302},
      {"/api/user/monitors", 503},
      {"/api/", 503},
      {"/api", 302},
      {"/static%2Fapp.css", 200},
  };
  // The chain is built once and reused after the lock appears, so the lock must be checked on each
  // request.
  auto chain = installCheckMiddleware(Inner);
  for (bool installed : {false, true}) {
    if (installed) root.Install();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (installed ? " installed" : ""));
      Recorder rec = testing::Serve(chain, "POST", c.path);
      int want = installed ? 200 : c.status;
      EXPECT_EQ(rec.status(), want);
      if (want == 200) {
        EXPECT_EQ(rec.body(), "inner");
      }
      if (want == 302) {
        EXPECT_EQ(rec.result_header().Get("Location"), "/install");
      }
      if (want == 503) {
        EXPECT_EQ(rec.body(), not_installed);
        EXPECT_EQ(rec.result_header().Get("Content-Type"), "application/json; charset=utf-8");
      }
    }
  }
}

// Only the lock's existence counts, so a directory at that path also means installed.
TEST(InstallState, LockMeansInstalledWhateverItIs) {
  testing::TempRoot root;
  EXPECT_FALSE(IsInstalled());
  std::filesystem::create_directories(root.path() + "/cache/install.lock");
  EXPECT_TRUE(IsInstalled());
  // With a lock present, a missing config file still returns true.
  EXPECT_TRUE(EnsureInstallLockForExisting("missing.json"));
  std::filesystem::remove(root.path() + "/cache/install.lock");
  EXPECT_FALSE(EnsureInstallLockForExisting("missing.json"));
  root.Write("config.json", R"({"database":{"database":"  "}})");
  // A config whose database name is blank returns false and creates no lock.
  EXPECT_FALSE(EnsureInstallLockForExisting("config.json"));
  EXPECT_FALSE(IsInstalled());

  EXPECT_EQ(installLockBody(),
            config::GetProductName() + " (" + config::GetProductCode() + ") installed!\n");

  root.Write("cache/need_restart", "1");
  ClearNeedRestart();
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/cache/need_restart"));
  // A second call, with the marker already gone, must not fail.
  ClearNeedRestart();
}

TEST(InstallState, ListenAddr) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 9000, "127.0.0.1:9000"},
      {"", 9000, "0.0.0.0:9000"},
      {"   ", 0, "0.0.0.0:8282"},
      {" ::1 ", -5, " ::1 :8282"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    config::Config cfg;
    cfg.Server.Host = c.host;
    cfg.Server.Port = c.port;
    EXPECT_EQ(listenAddr(&cfg), c.want);
  }
  EXPECT_EQ(listenAddr(nullptr), "0.0.0.0:8282");
}

// Relative paths resolve against the temporary root, and . and .. are collapsed. The file name is
// dropped, so "/config.json" yields "/".
TEST(InstallState, ResolveProjectRoot) {
  testing::TempRoot root;
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config.json", root.path()},
      {"sub/config.json", root.path() + "/sub"},
      {"./sub/../other/./c.json", root.path() + "/other"},
      {"/etc/vorkel/config.json", "/etc/vorkel"},
      {"/config.json", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolveProjectRoot(c.path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// HSTS is added for TLS requests or when X-Forwarded-Proto is exactly https in any letter case;
// the list "https, http" does not count.
TEST(SecurityHeaders, FixedHeadersAndHSTSOnlyForTLS) {
  struct Case {
    bool tls;
    std::string forwarded_proto;
    bool hsts;
  };
  const std::vector<Case> cases = {
      {false, "", false},     {true, "", true},       {false, "HTTPS", true},
      {false, "https", true}, {false, "http", false}, {false, "https, http", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded_proto + (c.tls ? " tls" : ""));
    auto r = platform::http::NewRequest("GET", "/");
    ASSERT_TRUE(r.ok());
    r->tls = c.tls;
    if (!c.forwarded_proto.empty()) r->header.Set("X-Forwarded-Proto", c.forwarded_proto);
    Recorder rec;
    // A frame header set beforehand must end up as the single value SAMEORIGIN.
    rec.header().Set("X-Frame-Options", "ALLOWALL");
    SecurityHeaders([](platform::http::ResponseWriter& w, platform::http::Request&) {
      // The handler's own Referrer-Policy survives the wrapper.
      w.header().Set("Referrer-Policy", "no-referrer");
      w.WriteHeader(204);
    })(rec, *r);
    const auto& h = rec.result_header();
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.Values("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
    EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(h.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    // Only the start of the CSP is pinned, so the img-src sources may change.
    EXPECT_EQ(h.Get("Content-Security-Policy").rfind("default-src 'self'; img-src", 0), 0u);
    EXPECT_EQ(h.Get("Strict-Transport-Security"),
              c.hsts ? "max-age=31536000; includeSubDomains" : "");
  }
}

}  // namespace
}  // namespace vorkel::web
