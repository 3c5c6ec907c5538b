/*
 * Tests turning a Cookie into a Set-Cookie line, adding cookies to a response, parsing request
 * Cookie headers, and formatting and parsing HTTP dates. Bad attribute values are cleaned or
 * dropped from the line instead of failing, while a bad or empty name yields an empty line.
 * Recorder captures the response headers so the Set-Cookie values can be read back in order.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::platform::http {
namespace {

// Only the name and value are set; every other attribute keeps its default, so it is omitted from
// the line.
Cookie Make(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

TEST(Cookie, SetCookieLines) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  Cookie full = Make("qk_token", "abc");
  full.path = "/";
  full.domain = "example.com";
  full.expires = 1700000000;
  full.max_age = 3600;
  full.http_only = true;
  full.secure = true;
  full.same_site = SameSite::kLax;
  Cookie del = Make("qk_uid", "");
  del.path = "/";
  // A negative max_age is written as Max-Age=0, which tells the client to delete the cookie.
  del.max_age = -1;
  Cookie strict = Make("s", "v");
  strict.same_site = SameSite::kStrict;
  Cookie none = Make("n", "v");
  none.same_site = SameSite::kNone;
  none.secure = true;
  // Copies a base cookie a=v and lets the lambda change one field.
  auto with = [](auto set) {
    Cookie c = Make("a", "v");
    set(c);
    return c;
  };
  // Values with a space or comma are quoted. Quote, semicolon, backslash, non-ASCII and control
  // bytes are removed, so the mixed value reduces to 'quote'. Path loses ';' and control bytes,
  // and a leading dot of Domain is dropped. An invalid domain or an expiry before 1601 drops just
  // that attribute.
  const Case cases[] = {
      {full, "qk_token=abc; Path=/; Domain=example.com; Expires=Tue, 14 Nov 2023 22:13:20 GMT; "
             "Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {del, "qk_uid=; Path=/; Max-Age=0"},
      {strict, "s=v; SameSite=Strict"},
      {none, "n=v; Secure; SameSite=None"},
      {Make("a", "has space"), "a=\"has space\""},
      {Make("a", "x,y"), "a=\"x,y\""},
      {Make("a", "q\"u;o\\te\xc3\xa9\n"), "a=quote"},
      {with([](Cookie& c) { c.path = "/p;ath\x01"; }), "a=v; Path=/path"},
      {with([](Cookie& c) { c.domain = ".example.com"; }), "a=v; Domain=example.com"},
      {with([](Cookie& c) { c.domain = "192.0.2.1"; }), "a=v; Domain=192.0.2.1"},
      {with([](Cookie& c) { c.domain = "bad_domain..com"; }), "a=v"},
      {with([](Cookie& c) { c.expires = -12000000000; }), "a=v"},  // Before 1601: dropped.
      {Make("bad name", "v"), ""},
      {Make("", "v"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.cookie.String(), c.want);
  }
}

TEST(Cookie, EverySetCookieIsKept) {
  // Each valid cookie adds its own set-cookie value with no merging. The invalid name is skipped
  // without affecting the others.
  Recorder rec;
  SetCookie(rec, Make("a", "1"));
  SetCookie(rec, Make("b", "2"));
  SetCookie(rec, Make("bad name", "3"));
  EXPECT_EQ(rec.header().Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

// Both Cookie headers are read in order. Spaces around pairs are trimmed and surrounding quotes
// stripped. Pairs with a bad name or an inner quote are skipped, but a space inside a value is
// allowed. Duplicates stay in Cookies(), giving six pairs, while CookieValue returns the first.
TEST(Cookie, RequestCookiesFirstOfANameWins) {
  auto req = NewRequest("GET", "/");
  ASSERT_TRUE(req.ok());
  req->header.Add("Cookie", " qk_locale=en; qk_token=\"quoted\" ;bad name=x; e=; qk_locale=zh-cn");
  req->header.Add("Cookie", "later=1; q=\"a\"b\"; sp=a b");
  EXPECT_EQ(req->CookieValue("qk_locale"), "en");
  EXPECT_EQ(req->CookieValue("qk_token"), "quoted");
  EXPECT_EQ(req->CookieValue("e"), "");
  EXPECT_EQ(req->CookieValue("later"), "1");
  EXPECT_EQ(req->CookieValue("sp"), "a b");
  EXPECT_EQ(req->CookieValue("q"), std::nullopt) << "a quote inside the value is invalid";
  EXPECT_EQ(req->CookieValue("missing"), std::nullopt);
  EXPECT_EQ(req->Cookies().size(), 6u);
}

// All three accepted date forms parse to the same second count, and text that fits none gives
// nullopt.
TEST(Cookie, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(ParseHTTPDate(form), 784111777);
  }
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace vorkel::platform::http
