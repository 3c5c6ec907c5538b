#include "hub/ipgeo_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "hub/hub_test_util.h"
#include "hub/ipgeo_test_util.h"
#include "ipgeo/ipgeo.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "support/fake_http_server.h"
#include "support/fake_hub.h"

namespace vorkel::hub {
namespace {

using vorkel::testing::FakeHttpServer;
using vorkel::testing::FakeHub;
using vorkel::testing::ScriptedResponse;
namespace fs = platform::fs;

constexpr char kV4Target[] = "data/ip2region/ip2region_v4.xdb";

class IpgeoUpgradeTest : public testing::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    SetHub(hub_.URL(), "");
    ResetIpgeoDownloadForTest();
  }
  void TearDown() override {
    WaitIdle();
    config::ResetBaseConfigForTest();
    HubTest::TearDown();
  }

  // The hub offers `zip` for `kind` (descriptor kind `hub_kind`), served by the package server.
  void Offer(const std::string& kind, const std::string& zip, const std::string& hub_kind = "",
             const std::string& filename = "ip2region.zip", int64_t published_at = 1765000000,
             std::string sha = "") {
    if (sha.empty()) sha = testing::Sha256Hex(zip);
    pkg_.Route("/pkg/" + kind, ScriptedResponse::Text(200, zip));
    platform::json::Value d = platform::json::Value::Object()
                                  .Set("kind", hub_kind.empty() ? kind : hub_kind)
                                  .Set("release_date", "2026-12-01")
                                  .Set("published_at", published_at)
                                  .Set("filename", filename)
                                  .Set("package_url", pkg_.URL("/pkg/" + kind))
                                  .Set("sha256", sha)
                                  .Set("size_bytes", static_cast<int64_t>(zip.size()))
                                  .Set("title", "IP " + kind);
    hub_.Set("ipgeo-" + kind, FakeHub::Envelope(platform::json::Encode(d)));
  }

  static void WaitIdle() {
    for (int i = 0; i < 400 && IpgeoDownloadBusyForTest(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(IpgeoDownloadBusyForTest());
  }

  // Runs one job to its end and returns the final status.
  static ipgeoDownloadStatus Run(const std::string& kind) {
    auto started = StartIpgeoDownload(kind);
    EXPECT_TRUE(started) << started.error().message();
    WaitIdle();
    return ipgeoStatusSnapshot();
  }

  void InstallOld() {
    ASSERT_TRUE(fs::MkdirAll("data/ip2region"));
    ASSERT_TRUE(fs::WriteFile(kV4Target, testing::V4Xdb("Old|P|C|I|OL"), 0644));
    ASSERT_TRUE(ipgeo::InitIPGeo("", "", ""));
    ASSERT_EQ(ipgeo::LookupIPGeo("1.2.3.4").Country, "Old");
  }

  FakeHub hub_;
  FakeHttpServer pkg_;
};

TEST_F(IpgeoUpgradeTest, InstallsReloadsAndRecords) {
  InstallOld();
  const std::string zip = testing::MakeZip({{"ip2region_v4.xdb", testing::V4Xdb("New|P|C|I|NW")}}, true);
  Offer("v4", zip, "", "pkg/ipgeo-v4.zip");
  ipgeoDownloadStatus s = Run(" V4 ");
  EXPECT_EQ(s.State, "done") << s.Error;
  EXPECT_EQ(s.Percent, 100);
  EXPECT_EQ(s.Kind, "v4");
  EXPECT_EQ(s.Received, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(ipgeo::LookupIPGeo("1.2.3.4").Country, "New");
  EXPECT_FALSE(fs::Exists("cache/ipgeo-download/ipgeo-v4.zip"));
  EXPECT_FALSE(fs::Exists(std::string(kV4Target) + ".bak"));

  std::string meta = fs::ReadFile("cache/ipgeo_meta.json").value_or("");
  EXPECT_EQ(meta.substr(0, 9), "{\n  \"v4\":");
  EXPECT_NE(meta.back(), '\n');
  ipgeoMeta m = loadIpgeoMeta();
  ASSERT_TRUE(m.v4.has_value());
  EXPECT_FALSE(m.v6.has_value());
  EXPECT_EQ(m.v4->published_at, 1765000000);
  EXPECT_EQ(m.v4->sha256, testing::Sha256Hex(zip));
  EXPECT_EQ(m.v4->filename, "pkg/ipgeo-v4.zip");

  auto mirror = platform::json::Parse(fs::ReadFile("cache/ipgeo-download.json").value_or(""));
  ASSERT_TRUE(mirror);
  EXPECT_EQ(platform::json::Encode(*mirror), platform::json::Encode(s.ToJSON()));

  // The check now calls the file the latest; an older meta entry makes it outdated.
  platform::json::Value check = ipgeoCheckKind("v4");
  EXPECT_EQ(check.FindField("status")->AsString(), "latest");
  ASSERT_TRUE(saveIpgeoMetaKind("v4", 1, "x", "f", 2));
  EXPECT_EQ(ipgeoCheckKind("v4").FindField("status")->AsString(), "outdated");
}

TEST_F(IpgeoUpgradeTest, ABrokenPackageLeavesTheOldDatabaseInService) {
  InstallOld();
  const std::string old_bytes = fs::ReadFile(kV4Target).value();
  struct Case {
    std::string what;
    std::string zip;
    std::string sha;  // "" for the right one
    std::string error_prefix;
  } cases[] = {
      {"not an xdb", testing::MakeZip({{"ip2region_v4.xdb", std::string(700000, 'x')}}), "",
       "IP 库文件无效: "},
      {"v6 file for v4", testing::MakeZip({{"ip2region_v4.xdb", testing::V6Xdb("X|X|X|X|XX")}}),
       "", "IP 库文件无效: "},
      {"two entries",
       testing::MakeZip({{"ip2region_v4.xdb", testing::V4Xdb("X|X|X|X|XX")}, {"README", "r"}}), "",
       "zip 内须恰好一个文件"},
      {"hash differs", testing::MakeZip({{"ip2region_v4.xdb", testing::V4Xdb("X|X|X|X|XX")}}),
       std::string(64, 'a'), "SHA256 校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Offer("v4", c.zip, "", "ip2region.zip", 1765000000, c.sha);
    ipgeoDownloadStatus s = Run("v4");
    EXPECT_EQ(s.State, "error");
    EXPECT_TRUE(platform::HasPrefix(s.Error, c.error_prefix)) << s.Error;
    EXPECT_EQ(ipgeo::LookupIPGeo("1.2.3.4").Country, "Old");
    EXPECT_EQ(fs::ReadFile(kV4Target).value_or(""), old_bytes);
    EXPECT_FALSE(fs::Exists("cache/ipgeo-download/ip2region.zip.part"));
    EXPECT_FALSE(loadIpgeoMeta().v4.has_value());
  }
}

TEST_F(IpgeoUpgradeTest, DownloadFailures) {
  pkg_.Route("/gone", ScriptedResponse::Text(404, "no"));
  pkg_.Route("/reset", ScriptedResponse::Reset());
  struct Case {
    std::string what;
    std::string url;
    std::string filename;
    std::string error_prefix;
  } cases[] = {
      {"status", pkg_.URL("/gone"), "a.zip", "下载 HTTP 404"},
      {"transport", pkg_.URL("/reset"), "a.zip", "下载失败: "},
      {"dot dot name", pkg_.URL("/gone"), "x/..", "官方 IP 库文件名无效"},
      {"control character", pkg_.URL("/gone"), "a\tb.zip", "官方 IP 库文件名无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::json::Value d = platform::json::Value::Object()
                                  .Set("kind", "v4")
                                  .Set("filename", c.filename)
                                  .Set("package_url", c.url)
                                  .Set("sha256", std::string(64, 'a'))
                                  .Set("published_at", 1)
                                  .Set("size_bytes", 10);
    hub_.Set("ipgeo-v4", FakeHub::Envelope(platform::json::Encode(d)));
    ipgeoDownloadStatus s = Run("v4");
    EXPECT_EQ(s.State, "error");
    EXPECT_TRUE(platform::HasPrefix(s.Error, c.error_prefix)) << s.Error;
  }
  EXPECT_FALSE(fs::Exists("cache/ipgeo-download/a.zip.part"));
}

TEST_F(IpgeoUpgradeTest, PackageSizeCap) {
  // At the cap the size passes and the unpack has its say; one byte more is refused.
  struct Case {
    int64_t size;
    std::string error_prefix;
  } cases[] = {{kIpgeoPackageCap, "打开 zip 失败: "}, {kIpgeoPackageCap + 1, "包体积超过上限"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Offer("v4", std::string(static_cast<size_t>(c.size), 'z'));
    ipgeoDownloadStatus s = Run("v4");
    EXPECT_EQ(s.State, "error");
    EXPECT_TRUE(platform::HasPrefix(s.Error, c.error_prefix)) << s.Error;
    EXPECT_FALSE(fs::Exists("cache/ipgeo-download/ip2region.zip.part"));
  }
}

TEST_F(IpgeoUpgradeTest, StartRefusals) {
  hub_.Set("ipgeo-v4", FakeHub::Envelope("null"));
  Offer("v6", testing::MakeZip({{"ip2region_v4.xdb", testing::V4Xdb("X|X|X|X|XX")}}), "v4");
  struct Case {
    std::string kind;
    std::string error;
  } cases[] = {
      {"ipv4", "kind 无效"},
      {"", "kind 无效"},
      {"v4", "官方暂无登记该类型 IP 库"},
      {"v6", "官方 IP 库类型与请求不符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = StartIpgeoDownload(c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(IpgeoDownloadBusyForTest());
    EXPECT_EQ(ipgeoStatusSnapshot().State, "idle");
    EXPECT_EQ(ipgeoStatusSnapshot().UpdatedAt, 0);
  }
  EXPECT_EQ(pkg_.RequestCount(), 0u);
}

TEST_F(IpgeoUpgradeTest, OneJobAtATimeAndDismissal) {
  const std::string zip = testing::MakeZip({{"ip2region_v4.xdb", testing::V4Xdb("N|P|C|I|NW")}});
  Offer("v4", zip);
  // A slow hub answer: the second start comes while the first still asks the hub.
  ScriptedResponse slow_lookup = FakeHub::Envelope("null");
  slow_lookup.delay_ms = 500;
  hub_.Set("ipgeo-v6", slow_lookup);
  std::thread first([] { EXPECT_FALSE(StartIpgeoDownload("v6")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(StartIpgeoDownload("v4").error().message(), "已有 IP 库下载任务进行中");
  first.join();

  // A slow package: the second start and a dismissal come while the job runs.
  ScriptedResponse slow = ScriptedResponse::Text(200, zip);
  slow.body_delay_ms = 600;
  pkg_.Route("/pkg/v4", slow);
  ASSERT_TRUE(StartIpgeoDownload("v4"));
  EXPECT_EQ(StartIpgeoDownload("v4").error().message(), "已有 IP 库下载任务进行中");
  DismissIpgeoDownloadStatus();
  EXPECT_EQ(ipgeoStatusSnapshot().State, "running");
  WaitIdle();
  ipgeoDownloadStatus done = ipgeoStatusSnapshot();
  ASSERT_EQ(done.State, "done") << done.Error;

  clock_.SetUnix(testing::LocalUnix(2026, 12, 16, 11, 0));
  DismissIpgeoDownloadStatus();
  ipgeoDownloadStatus s = ipgeoStatusSnapshot();
  EXPECT_EQ(platform::json::Encode(s.ToJSON()),
            platform::json::Encode(platform::json::Value::Object()
                                       .Set("state", "idle")
                                       .Set("received", 0)
                                       .Set("total", 0)
                                       .Set("percent", 0)
                                       .Set("speed_bps", 0)
                                       .Set("updated_at", clock_.NowUnix())));
}

TEST_F(IpgeoUpgradeTest, InstallsAtTheConfiguredPath) {
  ASSERT_TRUE(fs::MkdirAll("elsewhere"));
  ASSERT_TRUE(fs::WriteFile("config.json",
                            R"({"ipgeo":{"v4_xdb_path":"elsewhere/v4.xdb","v6_xdb_path":""}})", 0600));
  ASSERT_TRUE(config::LoadConfig("config.json"));
  platform::json::Value before = ipgeoCheckKind("v4");
  Offer("v4", testing::MakeZip({{"ip2region_v4.xdb", testing::V4Xdb("Cfg|P|C|I|CF")}}));
  before = ipgeoCheckKind("v4");
  EXPECT_EQ(before.FindField("status")->AsString(), "missing");

  ipgeoDownloadStatus s = Run("v4");
  ASSERT_EQ(s.State, "done") << s.Error;
  EXPECT_TRUE(fs::IsRegularFile("elsewhere/v4.xdb"));
  EXPECT_FALSE(fs::Exists(kV4Target));
  EXPECT_EQ(ipgeo::LookupIPGeo("1.9.9.9").Country, "Cfg");
  EXPECT_EQ(ipgeoCheckKind("v4").FindField("status")->AsString(), "latest");
  // The blank v6 path was written into config.json on the way.
  EXPECT_TRUE(platform::Contains(fs::ReadFile("config.json").value_or(""),
                                 config::kDefaultIPGeoV6Path));
}

TEST_F(IpgeoUpgradeTest, CheckReportsEachKindOnItsOwn) {
  ASSERT_TRUE(saveIpgeoMetaKind("v4", 2000000000, "x", "f", 1));
  Offer("v4", "zip", "", "a.zip", 1765000000);
  hub_.Set("ipgeo-v6", ScriptedResponse::Text(500, "down"));
  platform::json::Value v4 = ipgeoCheckKind("v4");
  // Missing even though the meta entry is newer than the hub's.
  EXPECT_EQ(v4.FindField("status")->AsString(), "missing");
  EXPECT_TRUE(v4.FindField("updatable")->AsBool());
  EXPECT_EQ(v4.FindField("local_published_at")->AsInt(), 2000000000);
  EXPECT_EQ(v4.FindField("hub")->FindField("filename")->AsString(), "a.zip");
  platform::json::Value v6 = ipgeoCheckKind("v6");
  EXPECT_EQ(v6.FindField("error")->AsString(), "Hub 返回 HTTP 500");
  EXPECT_TRUE(v6.FindField("hub")->is_null());
  EXPECT_EQ(v6.FindField("status"), nullptr);
}

TEST(IpgeoProgress, Percent) {
  struct Case {
    int64_t recv, total;
    int percent;
  } cases[] = {{5, 1000, 1}, {0, 1000, 0}, {500, 1000, 45}, {2000, 1000, 90}, {5, 0, 0}, {5, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recv);
    EXPECT_EQ(ipgeoDownloadPercent(c.recv, c.total), c.percent);
  }
}

TEST_F(IpgeoUpgradeTest, ProgressReportsEvery200ms) {
  ipgeoProgressWriter w(1000, clock_);
  const int64_t t0 = clock_.NowMillis();
  w.Write(100);  // the first write only starts the clock
  EXPECT_EQ(ipgeoStatusSnapshot().UpdatedAt, 0);
  w.Write(100);
  EXPECT_EQ(ipgeoStatusSnapshot().UpdatedAt, 0);
  clock_.SetUnix(t0 / 1000 + 1);  // 1 s later: 200 bytes since the start of the interval
  w.Write(200);
  ipgeoDownloadStatus s = ipgeoStatusSnapshot();
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.Received, 400);
  EXPECT_EQ(s.Total, 1000);
  EXPECT_EQ(s.Percent, 36);
  EXPECT_EQ(s.SpeedBPS, 300);
  EXPECT_TRUE(fs::Exists("cache/ipgeo-download.json"));
}

}  // namespace
}  // namespace vorkel::hub
