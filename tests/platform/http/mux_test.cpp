/*
 * Tests ServeMux routing with tables. Each registered pattern gets a handler that echoes its own
 * pattern in X-Route and the id and stem wildcard values in the body. RunTable sends each case and
 * checks either which handler ran, or the router's own 301, 404 or 405 answer. The cases cover GET
 * patterns also serving HEAD, subtree patterns ending in '/', decoding of wildcard values,
 * redirects to cleaned paths that keep the query, precedence between patterns, and rejection of
 * bad or conflicting patterns.
 */
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorkel::platform::http {
namespace {

// Each route answers with its own pattern and the wildcard it matched, if any.
Handler Named(std::string name) {
  // The handler writes both wildcard values. Routes without them are expected to write an empty
  // body, since the cases give '' there.
  return [name](ResponseWriter& w, Request& r) {
    w.header().Set("X-Route", name);
    w.Write(r.PathValue("id") + r.PathValue("stem"));
  };
}

// The ASSERT stops registration at the first rejected pattern and names it.
void Register(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    ASSERT_TRUE(mux.Handle(p, Named(p)).ok()) << p;
  }
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string route;     // X-Route of the handler that ran, "" for the router's own answers.
  std::string extra;     // Body of a handler, Location of a redirect, Allow of a 405.
};

// A non-empty route means a handler ran. An empty one means the router answered itself, and the
// extra field is checked against the header or body matching that status.
void RunTable(const ServeMux& mux, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = NewRequest(c.method, c.target);
    ASSERT_TRUE(req.ok());
    Recorder rec;
    mux.ServeHTTP(rec, *req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("X-Route"), c.route);
    if (!c.route.empty()) {
      EXPECT_EQ(rec.body(), c.extra);
      // ServeHTTP records the matched pattern on the request, so it must equal the echoed route.
      EXPECT_EQ(req->pattern, c.route);
    } else if (c.status == 301) {
      EXPECT_EQ(rec.header().Get("Location"), c.extra);
    } else if (c.status == 405) {
      EXPECT_EQ(rec.header().Get("Allow"), c.extra);
      EXPECT_EQ(rec.body(), "Method Not Allowed\n");
    } else if (c.status == 404) {
      EXPECT_EQ(rec.body(), "404 page not found\n");
      EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// With no '/' pattern, a path no pattern takes gives 404. A path registered only for other methods
// gives 405, with Allow listing them and GET implying HEAD. The method-less '/static/' takes every
// method, and '/static' redirects to it with the query kept. Unclean paths redirect to their
// cleaned form, keeping a trailing slash.
TEST(ServeMux, WithoutCatchAllAnswers404And405) {
  ServeMux mux;
  Register(mux, {"GET /install", "GET /api/install/check", "POST /api/install", "/static/",
                 "GET /favicon.ico", "HEAD /favicon.ico", "GET /robots.txt"});
  RunTable(mux, {
      {"GET", "/install", 200, "GET /install", ""},
      {"HEAD", "/install", 200, "GET /install", ""},
      {"POST", "/install", 405, "", "GET, HEAD"},
      {"PUT", "/api/install", 405, "", "POST"},
      {"GET", "/api/install", 405, "", "POST"},
      {"PUT", "/robots.txt", 405, "", "GET, HEAD"},
      {"HEAD", "/favicon.ico", 200, "HEAD /favicon.ico", ""},
      {"GET", "/favicon.ico", 200, "GET /favicon.ico", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/nope", 404, "", ""},
      {"GET", "/install/", 404, "", ""},
      {"GET", "/installer", 404, "", ""},
      {"GET", "/static/css/site.css", 200, "/static/", ""},
      {"DELETE", "/static/x", 200, "/static/", ""},
      {"GET", "/static/", 200, "/static/", ""},
      {"GET", "/static", 301, "", "/static/"},
      {"POST", "/static?v=1", 301, "", "/static/?v=1"},
      {"GET", "//install", 301, "", "/install"},
      {"GET", "/./install", 301, "", "/install"},
      {"GET", "/static/../install?a=b", 301, "", "/install?a=b"},
      {"GET", "/static//css/../site.css", 301, "", "/static/site.css"},
      {"GET", "/static/css/", 200, "/static/", ""},
      {"GET", "/static/css//", 301, "", "/static/css/"},
  });
}

// With the catch-all '/', no 404 or 405 occurs: a wrong method falls through to '/'. A wildcard
// takes one segment, and %2F is decoded only in the value after matching, so '/a%2Fb' fits {stem}
// but '/a/b' does not. Redirect targets keep %2F escaped. '/user/monitors/' skips {id}, which
// needs a non-empty segment, and falls to the 'GET /user/' subtree. A subtree redirect applies
// only to methods its pattern takes, so 'POST /cache/logo' reaches '/'.
TEST(ServeMux, CatchAllAndWildcards) {
  ServeMux mux;
  Register(mux, {"/", "GET /user", "GET /user/", "GET /user/monitors", "GET /user/monitors/{id}",
                 "GET /user/monitors/{id}/edit", "PUT /api/user/monitors/{id}",
                 "POST /api/user/monitors/{id}/pause", "GET /{stem}", "GET /about", "/captcha/",
                 "GET /cache/logo/"});
  RunTable(mux, {
      {"GET", "/", 200, "/", ""},
      {"PUT", "/", 200, "/", ""},
      {"GET", "/about", 200, "GET /about", ""},
      {"GET", "/my-page", 200, "GET /{stem}", "my-page"},
      {"HEAD", "/my-page", 200, "GET /{stem}", "my-page"},
      {"POST", "/my-page", 200, "/", ""},
      {"GET", "/a%2Fb", 200, "GET /{stem}", "a/b"},
      {"GET", "/a/b", 200, "/", ""},
      {"GET", "/user", 200, "GET /user", ""},
      {"GET", "/user/", 200, "GET /user/", ""},
      {"POST", "/user", 200, "/", ""},
      {"GET", "/user/monitors", 200, "GET /user/monitors", ""},
      {"GET", "/user/monitors/abc", 200, "GET /user/monitors/{id}", "abc"},
      {"GET", "/user/monitors/a%2Fb", 200, "GET /user/monitors/{id}", "a/b"},
      {"GET", "/user/monitors/a%2Fb/edit", 200, "GET /user/monitors/{id}/edit", "a/b"},
      {"GET", "/user/monitors/a%20b", 200, "GET /user/monitors/{id}", "a b"},
      {"GET", "/user/monitors/", 200, "GET /user/", ""},
      {"GET", "/user/monitors/abc/other", 200, "GET /user/", ""},
      {"GET", "/user//monitors", 301, "", "/user/monitors"},
      {"GET", "/user/monitors/../profile?x=1", 301, "", "/user/profile?x=1"},
      {"GET", "/user/monitors/a%2Fb/./edit", 301, "", "/user/monitors/a%2Fb/edit"},
      {"PUT", "/api/user/monitors/7", 200, "PUT /api/user/monitors/{id}", "7"},
      {"GET", "/api/user/monitors/7", 200, "/", ""},
      {"POST", "/api/user/monitors/7/pause", 200, "POST /api/user/monitors/{id}/pause", "7"},
      // A pattern that takes the bare path wins over the subtree redirect.
      {"GET", "/captcha", 200, "GET /{stem}", "captcha"},
      {"POST", "/captcha", 301, "", "/captcha/"},
      {"GET", "/captcha/x.png", 200, "/captcha/", ""},
      {"GET", "/cache/logo", 301, "", "/cache/logo/"},
      {"POST", "/cache/logo", 200, "/", ""},
      {"HEAD", "/cache/logo/site_logo.png", 200, "GET /cache/logo/", ""},
  });
}

// A pattern whose method matches beats a method-less one even when the latter's path is more
// specific. For a HEAD request, the explicit 'HEAD /h/' ranks above 'GET /h/q'. '/h/q/r' wins for
// GET only because no GET pattern matches that path.
TEST(ServeMux, MethodTierBeforePathSpecificity) {
  ServeMux mux;
  Register(mux, {"GET /p/", "/p/q", "HEAD /h/", "GET /h/q", "/h/q/r"});
  RunTable(mux, {
      {"GET", "/p/q", 200, "GET /p/", ""},
      {"POST", "/p/q", 200, "/p/q", ""},
      {"HEAD", "/h/q", 200, "HEAD /h/", ""},
      {"GET", "/h/q", 200, "GET /h/q", ""},
      {"GET", "/h/q/r", 200, "/h/q/r", ""},
  });
}

// Patterns with the same method and path shape conflict even when their wildcard names differ.
// Error messages are compared exactly.
TEST(ServeMux, RejectsBadAndDuplicatePatterns) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("GET /a/{id}", Named("x")).ok());
  struct Bad {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"GET /a/{name}", "pattern \"GET /a/{name}\" conflicts with pattern \"GET /a/{id}\""},
      {"a/b", "invalid pattern \"a/b\": path must begin with \"/\""},
      {"/x/{b", "invalid pattern \"/x/{b\": bad wildcard segment \"{b\""},
      {"/x/a{b}", "invalid pattern \"/x/a{b}\": bad wildcard segment \"a{b}\""},
      {"/x/{b}/{b}", "invalid pattern \"/x/{b}/{b}\": duplicate wildcard name \"b\""},
      {"/x//y", "invalid pattern \"/x//y\": empty segment"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto res = mux.Handle(c.pattern, Named("y"));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.message);
  }
  // The same path with no method is accepted, because it sits in another method tier.
  EXPECT_TRUE(mux.Handle("/a/{id}", Named("z")).ok()) << "another method tier is no conflict";
}

}  // namespace
}  // namespace vorkel::platform::http
