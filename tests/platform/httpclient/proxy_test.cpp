#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/httpclient/httpclient.h"
#include "platform/httpclient/httpclient_internal.h"
#include "support/fake_http_server.h"

namespace vorkel::platform::httpclient {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;

// Sets the proxy variables for one test and restores them after.
class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyEnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(HttpClientProxy, ProxyForFollowsTheVariables) {
  detail::ProxyEnv env{"proxy.example:3128", "https://secure-proxy.example", ""};
  struct Case {
    std::string no_proxy, scheme, host;
    int port;
    std::string want;
  } cases[] = {
      {"", "http", "a.example", 80, "http://proxy.example:3128"},
      {"", "https", "a.example", 443, "https://secure-proxy.example"},
      {"", "http", "localhost", 80, ""},
      {"", "http", "127.0.0.9", 80, ""},
      {"", "http", "::1", 80, ""},
      {"*", "http", "a.example", 80, ""},
      {"other.example, a.example", "http", "a.example", 80, ""},
      {"example", "http", "a.example", 80, ""},  // a domain covers its subdomains
      {".a.example", "http", "a.example", 80, "http://proxy.example:3128"},
      {".a.example", "http", "x.a.example", 80, ""},
      {"*.a.example", "http", "x.a.example", 80, ""},
      {"a.example:8080", "http", "a.example", 80, "http://proxy.example:3128"},
      {"a.example:8080", "http", "a.example", 8080, ""},
      {"10.0.0.0/8", "http", "10.1.2.3", 80, ""},
      {"10.0.0.0/8", "http", "11.1.2.3", 80, "http://proxy.example:3128"},
      {"2001:db8::1", "http", "2001:db8::1", 80, ""},
      {"[2001:db8::1]:80", "http", "2001:db8::1", 80, ""},
      {"xa.example", "http", "a.example", 80, "http://proxy.example:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.host);
    env.no_proxy = c.no_proxy;
    EXPECT_EQ(detail::ProxyFor(env, c.scheme, c.host, c.port), c.want);
  }
}

TEST(HttpClientProxy, UpperCaseVariablesComeFirst) {
  ProxyEnvGuard guard;
  guard.Set("http_proxy", "lower:1");
  EXPECT_EQ(detail::ProxyEnvFromEnvironment().http_proxy, "lower:1");
  guard.Set("HTTP_PROXY", "upper:1");
  guard.Set("no_proxy", "x.example");
  auto env = detail::ProxyEnvFromEnvironment();
  EXPECT_EQ(env.http_proxy, "upper:1");
  EXPECT_EQ(env.no_proxy, "x.example");
}

TEST(HttpClientProxy, RequestsGoThroughTheProxyOfTheEnvironment) {
  ProxyEnvGuard guard;
  FakeHttpServer proxy, target;
  proxy.SetHandler([](const testing::RecordedRequest& req) {
    return ScriptedResponse::Text(200, "via proxy " + req.target);
  });
  target.Route("/", ScriptedResponse::Text(200, "direct"));
  guard.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));

  Request req;
  req.url = "http://vorkel-target.invalid/page";  // never resolved: the proxy takes it
  req.timeout = std::chrono::seconds(10);
  ClientOptions options;
  std::vector<ConnectAddress> seen;
  options.address_policy = [&](const ConnectAddress& a) -> Result<void> {
    seen.push_back(a);
    return Ok();
  };
  Client client(options);
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy http://vorkel-target.invalid/page");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].proxy);
  EXPECT_EQ(seen[0].port, proxy.port());

  // NO_PROXY sends a matching host straight to it; loopback never goes through a proxy.
  const std::string direct = "http://direct.localhost:" + std::to_string(target.port()) + "/";
  req.url = direct;
  r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy " + direct);
  guard.Set("no_proxy", "direct.localhost");
  r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  req.url = target.URL("/");
  r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.RequestCount(), 2u);

  options.proxy_from_environment = false;
  Client no_proxy(options);
  req.url = direct;
  guard.Set("no_proxy", "");
  r = no_proxy.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST(HttpClientProxy, FailureTextsHidePasswords) {
  EXPECT_EQ(detail::RedactURL("http://user:pw@host:1/p?q"), "http://user:***@host:1/p?q");
  EXPECT_EQ(detail::RedactURL("http://user@host/p"), "http://user@host/p");
  EXPECT_EQ(detail::RedactURL("http://host/p@x:y"), "http://host/p@x:y");
}

}  // namespace
}  // namespace vorkel::platform::httpclient
