/*
 * Tests decoding of the hub's answers about update and IP database packages, and fetching them
 * from a fake hub. DecodeOTAOffer turns a version-endpoint body into a package after checking the
 * envelope, product, edition, filename, hash length and URL. DecodeIpgeoEntry returns an optional
 * descriptor, which is empty when no package is offered. The fetch tests drive FakeHub with bodies
 * padded to exactly the size caps, to show that one byte more is refused. They also check the
 * request target, HTTP errors, reset connections and timeouts.
 */
#include "hub/packages.h"

#include <gtest/gtest.h>

#include <string>

#include "hub/hub_test_util.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "support/fake_hub.h"

namespace vorkel::hub {
namespace {

using testing::HubTest;

class PackagesTest : public HubTest {};

// 64 characters, the length of a hex SHA-256 digest.
const std::string kSha(64, 'a');

// An update offer whose data members are `members` (JSON text without braces).
std::string Offer(const std::string& members) {
  // Wraps members in the success envelope the version endpoint returns.
  return R"({"success":true,"message":"","data":{)" + members + "}}";
}

// A valid offer with version, public URL and hash; any `extra` members are appended after a comma.
std::string Base(const std::string& extra = "") {
  std::string m = R"("latest":"3.42.0","package_url":"https://pkg.public.test/vorkel-3.42.0.zip",)"
                  R"("package_sha256":")" +
                  kSha + R"(")";
  return extra.empty() ? m : m + "," + extra;
}

TEST_F(PackagesTest, UpdateOfferDecoding) {
  struct Case {
    std::string body;
    std::string error;  // "" when a package comes back
    int64_t size;
  };
  // A numeric package_size is truncated toward zero (123.9 gives 123, -5.5 gives -5), and an
  // out-of-range value or a string gives 0. Product and edition match regardless of case, and an
  // empty value counts as a match.
  const Case cases[] = {
      {Offer(Base(R"("package_size":123)")), "", 123},
      {Offer(Base(R"("package_size":"123")")), "", 0},
      {Offer(Base(R"("package_size":123.9)")), "", 123},
      {Offer(Base(R"("package_size":-5.5)")), "", -5},
      {Offer(Base(R"("package_size":1e3)")), "", 1000},
      {Offer(Base(R"("package_size":1e30)")), "", 0},
      {Offer(Base(R"("package_size":-1e300)")), "", 0},
      {Offer(Base(R"("package_size":18446744073709551615)")), "", 0},
      {Offer(Base(R"("package_product":"VORKEL","package_edition":"FREE")")), "", 0},
      {Offer(Base(R"("package_product":"","package_edition":"")")), "", 0},
      {Offer(Base(R"("package_product":"other")")), "升级包产品型号不匹配", 0},
      {Offer(Base(R"("package_product":5)")), "升级包产品型号不匹配", 0},
      {Offer(Base(R"("package_edition":"pro")")), "升级包功能档不匹配", 0},
      {Offer(Base(R"("package_edition":true)")), "升级包功能档不匹配", 0},
      {Offer(Base(R"("package_filename":"dir/sub\\vorkel-3.42.0.zip")")), "", 0},
      {Offer(Base(R"("package_filename":"other-3.42.0.zip")")), "升级包文件名与本机型号不符", 0},
      {Offer(Base(R"("package_filename":"vorkel-3.42.zip")")), "升级包文件名与本机型号不符", 0},
      {Offer(R"("package_url":"https://pkg.public.test/dl/","package_sha256":")" + kSha + "\""),
       "升级包文件名与本机型号不符", 0},
      {Offer(R"("package_url":"https://pkg.public.test/vorkel-3.42.0.zip","package_sha256":")" +
             std::string(63, 'a') + "\""),
       "官方未提供有效的 SHA256", 0},
      {Offer(R"("package_url":"https://pkg.public.test/vorkel-3.42.0.zip","package_sha256":")" +
             std::string(65, 'a') + "\""),
       "官方未提供有效的 SHA256", 0},
      // Not hexadecimal, but 64 characters: the download's hash comparison catches it.
      {Offer(R"("package_url":"https://pkg.public.test/vorkel-3.42.0.zip","package_sha256":")" +
             std::string(64, 'z') + "\""),
       "", 0},
      {Offer(R"("package_url":"http://10.0.0.1/vorkel-3.42.0.zip","package_sha256":")" + kSha +
             "\""),
       "升级包下载地址无效（须为公网 http/https，禁止内网地址）", 0},
      {Offer(R"("package_url":"  ","package_sha256":")" + kSha + "\""), "当前型号暂无可用升级包",
       0},
      {Offer(R"("latest":"3.42.0")"), "当前型号暂无可用升级包", 0},
      {Offer(R"("package_url":12,"package_sha256":")" + kSha + "\""), "升级包文件名与本机型号不符",
       0},
      {R"({"success":false,"message":"no","data":{)" + Base() + "}}", "版本接口响应无效", 0},
      {R"({"success":true,"data":null})", "版本接口响应无效", 0},
      {R"({"success":true})", "版本接口响应无效", 0},
      {R"({"success":true,"data":[1]})", "版本接口响应无效", 0},
      {R"({"success":"true","data":{)" + Base() + "}}", "版本接口响应无效", 0},
      {R"({"success":true,"message":5,"data":{)" + Base() + "}}", "版本接口响应无效", 0},
      {"<html>oops</html>", "版本接口响应无效", 0},
      {"[]", "版本接口响应无效", 0},
  };
  // With no package_filename, the name comes from the last segment of the URL, so every success
  // expects vorkel-3.42.0.zip; a directory path inside package_filename is stripped.
  for (const Case& c : cases) {
    auto p = detail::DecodeOTAOffer(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.body << ": " << p.error().message();
      EXPECT_EQ(p->Filename, "vorkel-3.42.0.zip") << c.body;
      EXPECT_EQ(p->Size, c.size) << c.body;
    } else {
      ASSERT_FALSE(p) << c.body;
      EXPECT_EQ(p.error().message(), c.error) << c.body;
    }
  }
}

TEST_F(PackagesTest, UpdateOfferNormalises) {
  // URL, hash, product and edition are trimmed of blanks; the hash is lowercased, while product
  // and edition keep their case.
  auto p = detail::DecodeOTAOffer(Offer(
      R"("package_url":" https://pkg.public.test/vorkel-3.42.0.zip ","package_sha256":" )" +
      std::string(64, 'A') + R"( ","package_product":" Vorkel ","package_edition":" Free ")"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->URL, "https://pkg.public.test/vorkel-3.42.0.zip");
  EXPECT_EQ(p->SHA256, kSha);
  EXPECT_EQ(p->Product, "Vorkel");
  EXPECT_EQ(p->Edition, "Free");
}

TEST_F(PackagesTest, IpgeoEntryDecoding) {
  const std::string ok =
      R"("package_url":" https://pkg.public.test/dl/ip_v4.zip ","sha256":" ABC ")";
  struct Case {
    std::string body;
    std::string kind;
    std::string error;  // "" for success
    bool present;       // a descriptor comes back
    std::string got_kind;
  };
  // found expects a descriptor of kind got_kind, none expects a success without one, and fails
  // expects an exact error text; all of them ask for v4.
  auto found = [](std::string body, std::string got_kind = "v4") {
    return Case{std::move(body), "v4", "", true, std::move(got_kind)};
  };
  auto none = [](std::string body) { return Case{std::move(body), "v4", "", false, ""}; };
  auto fails = [](std::string body, std::string error) {
    return Case{std::move(body), "v4", std::move(error), false, ""};
  };
  const std::string bad_data = "Hub 数据包解析失败", bad_envelope = "Hub 响应解析失败";
  // A kind in the body overrides the requested one after trimming and lowercasing. A missing URL
  // or hash means no package rather than an error. published_at and size_bytes must be integers
  // within int64, title must be a string, and a private address in the URL is refused.
  const Case cases[] = {
      found(R"({"success":true,"data":{)" + ok + "}}"),
      found(R"({"success":true,"data":{"kind":" V6 ",)" + ok + "}}", "v6"),
      found(R"({"success":true,"data":{)" + ok + R"(,"published_at":1700000000,"size_bytes":5}})"),
      none(R"({"success":true,"data":null})"),
      none(R"({"success":true})"),
      none(R"({"success":true,"data":{"package_url":"","sha256":"abc"}})"),
      none(R"({"success":true,"data":{"package_url":"https://pkg.public.test/a.zip"}})"),
      fails(R"({"success":false,"message":" maintenance "})", "maintenance"),
      fails(R"({"success":false})", "Hub 返回失败"),
      fails(R"({"success":true,"data":{)" + ok + R"(,"published_at":"1"}})", bad_data),
      fails(R"({"success":true,"data":{)" + ok + R"(,"published_at":1.5}})", bad_data),
      fails(R"({"success":true,"data":{)" + ok + R"(,"published_at":1e3}})", bad_data),
      fails(R"({"success":true,"data":{)" + ok + R"(,"size_bytes":9223372036854775808}})",
            bad_data),
      fails(R"({"success":true,"data":{)" + ok + R"(,"title":5}})", bad_data),
      fails(R"({"success":true,"data":[]})", bad_data),
      fails(R"({"success":"yes","data":null})", bad_envelope),
      fails(R"({"success":true,"message":5})", bad_envelope),
      fails("not json", bad_envelope),
      fails(R"({"success":true,"data":{"package_url":"http://192.168.1.1/a.zip","sha256":"a"}})",
            "官方下载地址不安全，已拒绝"),
  };
  for (const Case& c : cases) {
    auto p = detail::DecodeIpgeoEntry(c.body, c.kind);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.body;
      EXPECT_EQ(p.error().message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(p) << c.body << ": " << p.error().message();
    ASSERT_EQ(p->has_value(), c.present) << c.body;
    if (!c.present) continue;
    EXPECT_EQ((*p)->kind, c.got_kind) << c.body;
    EXPECT_EQ((*p)->package_url, "https://pkg.public.test/dl/ip_v4.zip");
    // The hash is trimmed and lowercased, and filename is the URL's last path segment.
    EXPECT_EQ((*p)->sha256, "abc");
    EXPECT_EQ((*p)->filename, "ip_v4.zip");
  }
}

TEST_F(PackagesTest, FieldReaders) {
  auto obj = platform::json::Parse(
      R"({"s":"x","n":12,"f":2.5,"b":true,"a":[1],"o":{"k":1},"z":null,"big":1e19})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(jsonStringField(&*obj, "s"), "x");
  // jsonStringField renders a non-string value as its JSON text, and gives empty for null, a
  // missing key or a null object.
  EXPECT_EQ(jsonStringField(&*obj, "n"), "12");
  EXPECT_EQ(jsonStringField(&*obj, "b"), "true");
  EXPECT_EQ(jsonStringField(&*obj, "a"), "[1]");
  EXPECT_EQ(jsonStringField(&*obj, "z"), "");
  EXPECT_EQ(jsonStringField(&*obj, "missing"), "");
  EXPECT_EQ(jsonStringField(nullptr, "s"), "");
  // jsonInt64Field truncates a float, and gives 0 for a non-number and for a value beyond int64.
  EXPECT_EQ(jsonInt64Field(&*obj, "f"), 2);
  EXPECT_EQ(jsonInt64Field(&*obj, "s"), 0);
  EXPECT_EQ(jsonInt64Field(&*obj, "big"), 0);
  // The default filename is the URL path's last segment without its query; a trailing slash, no
  // path or an unparsable URL gives empty.
  EXPECT_EQ(defaultOTAFilenameFromURL("https://h/x/vorkel-1.2.3.zip?q=1"), "vorkel-1.2.3.zip");
  EXPECT_EQ(defaultOTAFilenameFromURL("https://h/x/"), "");
  EXPECT_EQ(defaultOTAFilenameFromURL("https://h"), "");
  EXPECT_EQ(defaultOTAFilenameFromURL("http://[::1"), "");
}

// A body padded with blanks to exactly `size` bytes.
std::string Padded(const std::string& body, size_t size) {
  // Requires size >= body.size(); the padding is blanks, so the JSON stays valid.
  return body + std::string(size - body.size(), ' ');
}

class PackageLookupTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    SetHub(hub_.URL(), "");
  }
  vorkel::testing::FakeHub hub_;
};

TEST_F(PackageLookupTest, SoftwarePackageFromTheHub) {
  using vorkel::testing::FakeHub;
  const std::string offer = Offer(Base());
  // A body of exactly kOTAOfferBodyCap bytes is still accepted.
  hub_.Set("version", FakeHub::JSON(Padded(offer, kOTAOfferBodyCap)), 2);
  auto p = fetchHubOTAPackage(false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Filename, "vorkel-3.42.0.zip");
  // The request carries the running version, edition, product and release number as query
  // parameters.
  EXPECT_EQ(hub_.Requests().front().target,
            "/api/v1/version?current=3.41.9&edition=free&product=vorkel&release=20261101");

  // One byte over the cap makes the response invalid.
  hub_.Set("version", FakeHub::JSON(Padded(offer, kOTAOfferBodyCap + 1)));
  EXPECT_EQ(fetchHubOTAPackage(false).error().message(), "版本接口响应无效");
  hub_.Set("version", FakeHub::JSON(offer, 503));
  EXPECT_EQ(fetchHubOTAPackage(false).error().message(), "版本接口返回 503");
  // A reset connection and, below, a 3000 ms reply against a 300 ms timeout both give the
  // connection-failure prefix.
  hub_.Set("version", vorkel::testing::ScriptedResponse::Reset());
  EXPECT_TRUE(
      platform::HasPrefix(fetchHubOTAPackage(false).error().message(), "无法连接官方主站："));
  SetHubTimeoutForTest(std::chrono::milliseconds(300));
  vorkel::testing::ScriptedResponse slow = FakeHub::JSON(offer);
  slow.delay_ms = 3000;
  hub_.Set("version", slow);
  EXPECT_TRUE(
      platform::HasPrefix(fetchHubOTAPackage(false).error().message(), "无法连接官方主站："));
}

TEST_F(PackageLookupTest, IpgeoPackageFromTheHub) {
  using vorkel::testing::FakeHub;
  const std::string entry =
      R"({"success":true,"data":{"package_url":"https://pkg.public.test/v6.zip","sha256":"ab"}})";
  // Each kind has its own fake endpoint, and this body is padded to exactly kIpgeoBodyCap.
  hub_.Set("ipgeo-v6", FakeHub::JSON(Padded(entry, kIpgeoBodyCap)));
  // The kind is trimmed and lowercased before it goes into the request.
  auto p = fetchHubIpgeoPackage(" V6 ");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->kind, "v6");
  EXPECT_EQ(hub_.Requests().back().target, "/api/v1/ipgeo?kind=v6");

  hub_.Set("ipgeo-v6", FakeHub::JSON(Padded(entry, kIpgeoBodyCap + 1)));
  EXPECT_EQ(fetchHubIpgeoPackage("v6").error().message(), "Hub 响应解析失败");
  // With no response set for v4, the request ends with HTTP 404.
  EXPECT_EQ(fetchHubIpgeoPackage("v4").error().message(), "Hub 返回 HTTP 404");
  // An unknown kind is refused with its own message.
  EXPECT_EQ(fetchHubIpgeoPackage("v5").error().message(), "kind 无效");
  hub_.Set("ipgeo-v4", vorkel::testing::ScriptedResponse::Reset());
  EXPECT_TRUE(
      platform::HasPrefix(fetchHubIpgeoPackage("v4").error().message(), "连接官方 Hub 失败: "));

  // Clearing all three settings leaves no hub address, and the lookup reports that none is
  // configured.
  config::BuildSettings s = config::GetBuildSettings();
  s.OfficialHubURLOverride = s.MakerSiteURL = s.BuildBrandURL = "";
  config::SetBuildSettingsForTest(s);
  EXPECT_EQ(fetchHubIpgeoPackage("v4").error().message(), "未配置官方 Hub");
}

}  // namespace
}  // namespace vorkel::hub
