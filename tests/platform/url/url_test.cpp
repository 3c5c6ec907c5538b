#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace vorkel::platform::url {
namespace {

TEST(URL, ParseAndReassemble) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, path, raw_path, query, fragment, opaque;
    std::string out;  // String(); "" means the input
  } cases[] = {
      {"http://www.example.com", "http", "", "", "www.example.com", "", "", "", "", "", ""},
      {"HTTPS://h.example/a/b?x=1#top", "https", "", "", "h.example", "/a/b", "", "x=1", "top", "",
       "https://h.example/a/b?x=1#top"},
      {"http://h/file%20one%26two", "http", "", "", "h", "/file one&two", "/file%20one%26two", "",
       "", "", ""},
      {"http://h/a b", "http", "", "", "h", "/a b", "/a b", "", "", "", "http://h/a%20b"},
      {"http://j@ne:pass%20word@h.example:8080/", "http", "j@ne", "pass word", "h.example:8080",
       "/", "", "", "", "", "http://j%40ne:pass%20word@h.example:8080/"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", "", "", "",
       ""},
      {"mailto:ops@example.com", "mailto", "", "", "", "", "", "", "", "ops@example.com", ""},
      {"http:h.example/?q=go", "http", "", "", "", "", "", "q=go", "", "h.example/", ""},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "", "", ""},
      {"//cdn.example/x.js", "", "", "", "cdn.example", "/x.js", "", "", "", "", ""},
      {"/search?q=a+b#r%26d", "", "", "", "", "/search", "", "q=a+b", "r&d", "", ""},
      {"/foo?", "", "", "", "", "/foo", "", "", "", "", ""},
      {"./a:b", "", "", "", "", "./a:b", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user ? u->user->username : "", c.user);
    EXPECT_EQ(u->user ? u->user->password : "", c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out);
  }
}

TEST(URL, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"/x#%g", R"(parse "/x#%g": invalid URL escape "%g")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://a%zzb@h/", R"(parse "http://a%zzb@h/": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = Parse(c.in);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(URL, HostnamePortRequestURI) {
  struct Case {
    std::string in, hostname, port, request_uri;
  } cases[] = {
      {"http://example.com:8080/a?b", "example.com", "8080", "/a?b"},
      {"http://[::1]/", "::1", "", "/"},
      {"http://[::1]:443", "::1", "443", "/"},
      {"http://h:/x%2Fy", "h", "", "/x%2Fy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = Parse(c.in);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

TEST(Query, ParseAndEncodeSorted) {
  std::optional<Error> err;
  Values v = ParseQuery("z=1&b=%20x+y&z=2&c&&=e", &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(v.All("z"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), " x y");
  EXPECT_TRUE(v.Has("c"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(v.Encode(), "=e&b=+x+y&c=&z=1&z=2");

  v = ParseQuery("a=%zz&b=1&c=2;d=3", &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(v.Encode(), "b=1");
  Result<Values> strict = ParseQueryStrict("c=2;d=3");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "invalid semicolon separator in query");

  Values w;
  w.Set("q", "a&b=c");
  w.Add("q", "é");
  w.Set("A", "1");
  EXPECT_EQ(w.Encode(), "A=1&q=a%26b%3Dc&q=%C3%A9");
}

TEST(Query, Escaping) {
  EXPECT_EQ(QueryEscape("a b/c?d=e&f+g~h*'é-_."), "a+b%2Fc%3Fd%3De%26f%2Bg~h%2A%27%C3%A9-_.");
  EXPECT_EQ(PathEscape("a b/c;d,e?f+g=h@i:j$"), "a%20b%2Fc%3Bd%2Ce%3Ff+g=h@i:j$");
  EXPECT_EQ(*QueryUnescape("a+b%41%c3%A9"), "a bAé");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  struct Case {
    std::string in, want;
  } errors[] = {{"%zz", R"(invalid URL escape "%zz")"},
                {"ab%4", R"(invalid URL escape "%4")"},
                {"%", R"(invalid URL escape "%")"}};
  for (const auto& c : errors) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = QueryUnescape(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(PathUnescape(c.in).ok());
  }
}

}  // namespace
}  // namespace vorkel::platform::url
