#include "hub/download_url.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/hub_test_util.h"
#include "platform/httpclient/httpclient.h"
#include "support/fake_http_server.h"

namespace vorkel::hub {
namespace {

using testing::HubTest;

class DownloadURLTest : public HubTest {};

TEST_F(DownloadURLTest, SpecialAddresses) {
  struct Case {
    const char* ip;
    bool special;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.0.1", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"169.254.0.1", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"224.0.0.1", true},
      {"224.0.1.1", false},
      {"255.255.255.255", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"203.0.113.5", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"64:ff9b::a00:1", true},
      {"2002:a00:1::", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"", true},
      {"not-an-ip", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ipIsPrivateOrSpecial(c.ip), c.special) << c.ip;
}

TEST_F(DownloadURLTest, DownloadAddressRule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://pkg.public.test/vorkel-3.42.0.zip", true},
      {"  http://pkg.public.test/a.zip  ", true},
      {"HTTPS://PKG.PUBLIC.TEST/a.zip", true},
      {"http://203.0.113.9:8080/a.zip", true},
      {"http://172.32.0.1/a.zip", true},
      {"http://[2001:db8::1]/a.zip", true},
      {"http://[::ffff:8.8.8.8]/a.zip", true},
      {"http://user:pw@pkg.public.test/a.zip", true},
      // Allowed hosts pass on any port whatever they resolve to.
      {"https://www.vorkel.example:8443/a.zip", true},
      {"https://hub.test/a.zip", true},
      {"https://WWW.Brisam.Example/a.zip", true},
      {"ftp://pkg.public.test/a.zip", false},
      {"file:///etc/passwd", false},
      {"//pkg.public.test/a.zip", false},
      {"pkg.public.test/a.zip", false},
      {"", false},
      {"http:///a.zip", false},
      {"http://localhost/a.zip", false},
      {"http://LOCALHOST:8080/a.zip", false},
      {"http://x.localhost/a.zip", false},
      {"http://127.0.0.1/a.zip", false},
      {"http://10.1.2.3/a.zip", false},
      {"http://172.31.0.1/a.zip", false},
      {"http://192.168.0.1/a.zip", false},
      {"http://169.254.0.1/a.zip", false},
      {"http://0.0.0.0/a.zip", false},
      {"http://224.0.0.1/a.zip", false},
      {"http://100.64.0.1/a.zip", false},
      {"http://255.255.255.255/a.zip", false},
      {"http://[::1]/a.zip", false},
      {"http://[fe80::1]/a.zip", false},
      {"http://[fd00::1]/a.zip", false},
      {"http://[fec0::1]/a.zip", false},
      {"http://[64:ff9b::7f00:1]/a.zip", false},
      {"http://[2002:7f00:1::]/a.zip", false},
      {"http://[::ffff:127.0.0.1]/a.zip", false},
      {"http://[::ffff:c0a8:101]/a.zip", false},
      // Zone ids: never a public address.
      {"http://[fe80::1%25eth0]/a.zip", false},
      {"http://[2001:db8::1%25eth0]/a.zip", false},
      // The host is what follows the user-info.
      {"http://pkg.public.test@127.0.0.1/a.zip", false},
      {"http://pkg.public.test:443@10.0.0.1/a.zip", false},
      // Bad ports.
      {"http://pkg.public.test:99999/a.zip", false},
      {"http://pkg.public.test:0/a.zip", false},
      {"http://pkg.public.test:abc/a.zip", false},
      // Names: all answers must be public, and a name must resolve.
      {"http://mixed.test/a.zip", false},
      {"http://mapped.test/a.zip", false},
      {"http://empty.test/a.zip", false},
      {"http://nowhere.test/a.zip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAllowedOTAPackageURL(c.url), c.allowed) << c.url;
}

TEST_F(DownloadURLTest, AllowedHostsIncludeDevelopmentHubs) {
  EXPECT_FALSE(isAllowedOTAPackageURL("http://127.0.0.1:9000/a.zip"));
  SetHub("http://hub.test/", " http://127.0.0.1:1234 , not a url,,https://dev.local:8443/x");
  EXPECT_EQ(officialOTAAllowedHosts(),
            (std::vector<std::string>{"hub.test", "www.vorkel.example", "www.brisam.example",
                                      "127.0.0.1", "dev.local"}));
  EXPECT_TRUE(isAllowedOTAPackageURL("http://127.0.0.1:9000/a.zip"));
  EXPECT_TRUE(isAllowedOTAPackageURL("https://dev.local/a.zip"));
  EXPECT_FALSE(isAllowedOTAPackageURL("http://127.0.0.2/a.zip"));
}

TEST_F(DownloadURLTest, GuardRefusesPrivateAddressesAtConnectTime) {
  namespace hc = platform::httpclient;
  DownloadGuard guard = NewDownloadGuard("https://pkg.public.test/a.zip");
  EXPECT_TRUE(guard.address_policy({.ip = "203.0.113.5", .port = 443}));
  EXPECT_FALSE(guard.address_policy({.ip = "10.0.0.5", .port = 443}));
  EXPECT_FALSE(guard.address_policy({.ip = "::ffff:127.0.0.1", .port = 443}));
  EXPECT_TRUE(guard.address_policy({.ip = "10.0.0.5", .port = 3128, .proxy = true}));
  // A redirect to a refused address stops; one to an allowed host admits its addresses.
  EXPECT_FALSE(guard.check_redirect("http://10.0.0.1/a.zip", 0));
  EXPECT_FALSE(guard.check_redirect("http://mixed.test/a.zip", 0));
  EXPECT_TRUE(guard.check_redirect("https://www.vorkel.example/a.zip", 1));
  EXPECT_TRUE(guard.address_policy({.ip = "10.0.0.5", .port = 443}));
  EXPECT_TRUE(guard.check_redirect("https://pkg.public.test/b.zip", 2));
  EXPECT_FALSE(guard.address_policy({.ip = "10.0.0.5", .port = 443}));
}

// The name passed the check with a public answer; the connection lands on a private address.
TEST_F(DownloadURLTest, GuardStopsAConnectionThatResolvedPrivate) {
  namespace hc = platform::httpclient;
  vorkel::testing::FakeHttpServer server;
  server.Route("/a.zip", vorkel::testing::ScriptedResponse::Text(200, "zip"));
  DownloadGuard guard = NewDownloadGuard("https://pkg.public.test/a.zip");
  hc::ClientOptions options;
  options.address_policy = guard.address_policy;
  hc::Request req;
  req.url = server.URL("/a.zip");
  req.max_redirects = 10;
  req.check_redirect = guard.check_redirect;
  hc::Failure failure;
  auto resp = hc::Do(options, req, &failure);
  ASSERT_FALSE(resp);
  EXPECT_EQ(failure.kind, hc::FailureKind::kPolicy) << resp.error().message();
  EXPECT_EQ(server.RequestCount(), 0u);

  // A redirect from the development hub to a private address is refused before it is asked.
  SetHub("http://hub.test", "http://127.0.0.1");
  server.Route("/r", vorkel::testing::ScriptedResponse::Redirect(302, "http://10.0.0.1/a.zip"));
  DownloadGuard dev = NewDownloadGuard(server.URL("/r"));
  options.address_policy = dev.address_policy;
  req.url = server.URL("/r");
  req.check_redirect = dev.check_redirect;
  resp = hc::Do(options, req, &failure);
  ASSERT_FALSE(resp);
  EXPECT_EQ(failure.kind, hc::FailureKind::kPolicy);
  req.url = server.URL("/a.zip");
  resp = hc::Do(options, req, &failure);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "zip");
}

}  // namespace
}  // namespace vorkel::hub
