/*
 * Tests the background download of an update package: resuming from a .part file, retrying with
 * growing pauses, checking the SHA-256, moving the finished file into place, and the status record
 * kept in memory and in cache/ota-download.json. A local DownloadServer acts as the package host.
 * Its modes honour, ignore or mishandle Range requests, drop the connection or return an error
 * status, and it records each request's Range header. The fixture replaces the hub lookup and the
 * pause between attempts with test hooks, so offers are set directly and pauses are recorded
 * instead of waited out. Each test starts from a reset download state, and TearDown cancels the
 * job and waits for it to go idle.
 */
#include "hub/package_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub_test_util.h"
#include "hub/ota_files.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "support/download_server.h"
#include "support/fake_hub.h"

namespace vorkel::hub {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Mode = vorkel::testing::DownloadServer::Mode;
using vorkel::testing::DownloadServer;

// The package name every offer announces, and the name of the unfinished download kept beside it.
constexpr char kName[] = "vorkel-3.42.0.zip";
constexpr char kPart[] = "vorkel-3.42.0.zip.part";

// Deterministic body of n letters; the i/97 term shifts the cycle every 97 bytes so the content
// has no short period.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return s;
}

std::string Sha(std::string_view data) {
  return platform::crypto::HexEncode(platform::crypto::Sha256(data));
}

// Yields "<missing>" for an unreadable file, so a failed comparison prints a readable value.
std::string Read(const std::string& path) {
  auto r = platform::fs::ReadFile(path);
  return r ? *r : "<missing>";
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

class PackageDownloadTest : public testing::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    SetHub("http://127.0.0.1", "");  // download hosts on 127.0.0.1 count as the hub's
    // Clears the state of the shared download job that an earlier test may have left, before the
    // hooks are installed.
    ResetOTADownloadForTest();
    Hooks();
  }
  void TearDown() override {
    // Cancel first so a job that is still retrying reaches idle, then drop the hooks, which
    // capture this fixture, before the fixture is destroyed.
    CancelOTADownload();
    EXPECT_TRUE(WaitOTADownloadIdleForTest(10s));
    SetOTADownloadHooksForTest({});
    ResetOTADownloadForTest();
    HubTest::TearDown();
  }

  // The hub offers `pkg`; pauses are recorded and made `pause` long.
  void Hooks(std::chrono::milliseconds pause = 0ms) {
    OTADownloadHooks h;
    // The job gets its offer through this hook instead of asking the hub; the lock is needed
    // because the job runs on its own thread while tests change pkg_.
    h.fetch = [this](bool) -> platform::Result<hubOTAPackage> {
      std::scoped_lock lock(mu_);
      return pkg_;
    };
    // Runs at each pause: it records the requested length and returns `pause` as the time to wait,
    // so by default tests do not wait at all; throwing here raises an exception inside the job.
    h.sleep = [this, pause](std::chrono::milliseconds d) {
      std::scoped_lock lock(mu_);
      pauses_.push_back(d);
      if (throw_in_pause_) throw std::runtime_error("pause exploded");
      return pause;
    };
    SetOTADownloadHooksForTest(h);
  }

  // Announces the server's package with `size`; an empty `sha` stands for the true hash of the
  // server's body.
  void Offer(const DownloadServer& server, int64_t size, std::string sha = "") {
    std::scoped_lock lock(mu_);
    pkg_.URL = server.URL("/pkg/" + std::string(kName));
    pkg_.Filename = kName;
    pkg_.Size = size;
    pkg_.SHA256 = sha.empty() ? Sha(server.body()) : sha;
  }

  std::vector<int64_t> RetryPauses() {
    std::scoped_lock lock(mu_);
    std::vector<int64_t> out;
    for (auto d : pauses_) out.push_back(d.count());
    return out;
  }

  // Starts without overwrite unless asked, waits up to 10 s for the job to finish and returns the
  // final record.
  otaDownloadStatus Run(bool overwrite = false) {
    auto started = StartOTADownload(false, overwrite);
    EXPECT_TRUE(started.ok()) << started.error().message();
    EXPECT_TRUE(WaitOTADownloadIdleForTest(10s));
    return otaStatusSnapshot();
  }

  // Waits until the record satisfies `pred`.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // Polls up to 1000 times, 5 ms apart, for about five seconds in all.
    for (int i = 0; i < 1000; ++i) {
      if (pred(otaStatusSnapshot())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::mutex mu_;
  hubOTAPackage pkg_;                              // guarded by mu_
  std::vector<std::chrono::milliseconds> pauses_;  // guarded by mu_
  bool throw_in_pause_ = false;                    // guarded by mu_
};

TEST_F(PackageDownloadTest, ServerModesEndInTheirStates) {
  const std::string body = Body(100000);
  struct Case {
    const char* name;
    Mode mode;
    size_t part_bytes;  // of the body, already on disk before the start
    int64_t size;       // announced; -1: the body's size
    bool wrong_hash;
    std::vector<std::string> ranges;  // Range header of each request
    const char* state;
    const char* error;
  };
  // The resume request expected after the 40000 bytes placed in the part file.
  const std::string resume = "bytes=" + std::to_string(40000) + "-";
  // A range answered from the wrong start makes the job restart with a plain request, while a
  // range that is ignored still ends with the correct file. A 416 on a part that is already
  // complete counts as done, and a size of 0 means no size was announced.
  const Case cases[] = {
      {"fresh", Mode::kRange, 0, -1, false, {""}, "done", ""},
      {"resumed", Mode::kRange, 40000, -1, false, {resume}, "done", ""},
      {"range ignored", Mode::kIgnoreRange, 40000, -1, false, {resume}, "done", ""},
      {"range from the wrong byte", Mode::kWrongStart, 40000, -1, false, {resume, ""}, "done", ""},
      {"no length, size announced", Mode::kNoLength, 0, -1, false, {""}, "done", ""},
      {"no length, no size", Mode::kNoLength, 0, 0, false, {""}, "done", ""},
      {"416 on a complete part", Mode::k416, 100000, 0, false, {"bytes=100000-"}, "done", ""},
      {"wrong hash", Mode::kRange, 0, -1, true, {""}, "error", "SHA256 校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no package, part or set-aside bad file from the case before.
    stdfs::remove(kName);
    stdfs::remove(kPart);
    stdfs::remove(std::string(kPart) + ".bad");
    DownloadServer server(body);
    server.SetDefault(DownloadServer::Of(c.mode));
    if (c.part_bytes > 0) WriteFile(kPart, body.substr(0, c.part_bytes));
    // A wrong hash is 64 'e' characters, so it has a valid length but cannot match the body.
    Offer(server, c.size < 0 ? static_cast<int64_t>(body.size()) : c.size,
          c.wrong_hash ? std::string(64, 'e') : "");

    otaDownloadStatus s = Run();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(server.Ranges(), c.ranges);
    // In every outcome the part file is gone: on success it becomes the package, on a hash failure
    // it is set aside as .bad.
    EXPECT_FALSE(stdfs::exists(kPart));
    if (std::string(c.state) == "done") {
      EXPECT_EQ(Read(kName), body);
      EXPECT_EQ(s.Received, 100000);
      EXPECT_EQ(s.Total, 100000);
      EXPECT_EQ(s.Percent, 100);
      // Speed reads zero once the download has finished.
      EXPECT_EQ(s.SpeedBPS, 0);
      EXPECT_EQ(s.NoRangeNotice, "");
    } else {
      // The bad file is kept aside, so the next start fetches the package afresh.
      EXPECT_FALSE(stdfs::exists(kName));
      EXPECT_EQ(Read(std::string(kPart) + ".bad"), body);
    }
    // The status file holds the final record, compact and in key order.
    EXPECT_EQ(Read("cache/ota-download.json"), platform::json::Encode(s.ToJSON()));
  }
}

TEST_F(PackageDownloadTest, ResumesAfterADroppedConnection) {
  const std::string body = Body(200000);
  DownloadServer server(body);
  // The queued behaviour serves only the first request, which drops after 70000 bytes; the next
  // request uses the server default, which honours the resume.
  DownloadServer::Behaviour drop = DownloadServer::Of(Mode::kDrop);
  drop.drop_after = 70000;
  server.Queue(drop);
  Offer(server, static_cast<int64_t>(body.size()));

  otaDownloadStatus s = Run();
  EXPECT_EQ(s.State, "done");
  EXPECT_EQ(Read(kName), body);
  EXPECT_EQ(server.Ranges(), (std::vector<std::string>{"", "bytes=70000-"}));
  // One pause of 2000 ms falls between the dropped attempt and the resumed one.
  EXPECT_EQ(RetryPauses(), (std::vector<int64_t>{2000}));
}

TEST_F(PackageDownloadTest, FiveFailuresEndInErrorAfterGrowingPauses) {
  DownloadServer server(Body(1000));
  DownloadServer::Behaviour fail = DownloadServer::Of(Mode::kStatus);
  fail.status = 503;
  server.SetDefault(fail);
  Offer(server, 1000);

  otaDownloadStatus s = Run();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "下载失败 HTTP 503");
  EXPECT_EQ(server.RequestCount(), 5u);
  // There are five attempts, with pauses growing by 2000 ms between them and none after the last.
  EXPECT_EQ(RetryPauses(), (std::vector<int64_t>{2000, 4000, 6000, 8000}));
}

TEST_F(PackageDownloadTest, BytesBeyondTheAnnouncedSizeAreNotWritten) {
  const std::string body = Body(5000);
  DownloadServer server(body);
  server.SetDefault(DownloadServer::Of(Mode::kNoLength));
  // The offer announces 4000 bytes and the hash of the first 4000, while the server sends all 5000
  // with no length.
  Offer(server, 4000, Sha(body.substr(0, 4000)));

  otaDownloadStatus s = Run();
  // The attempt fails at the excess, but the part file then holds the announced size.
  EXPECT_EQ(s.State, "done");
  EXPECT_EQ(Read(kName), body.substr(0, 4000));
  // No second request follows, because the part already holds the announced size.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(PackageDownloadTest, CompletePartGoesStraightToVerification) {
  const std::string body = Body(3000);
  DownloadServer server(body);
  WriteFile(kPart, body);
  Offer(server, 3000);

  otaDownloadStatus s = Run();
  EXPECT_EQ(s.State, "done");
  // A part already at the announced size is verified and moved into place without contacting the
  // server.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(Read(kName), body);
}

TEST_F(PackageDownloadTest, CancelDuringTransferPausesAndKeepsThePart) {
  const std::string body = Body(200000);
  DownloadServer server(body);
  // Trickle mode sends slowly enough for the test to act while the transfer is still running.
  server.SetDefault(DownloadServer::Of(Mode::kTrickle));
  Offer(server, 200000);

  ASSERT_TRUE(StartOTADownload(false, false).ok());
  ASSERT_TRUE(WaitFor([](const otaDownloadStatus& s) { return s.Received > 0; }));
  // A second start while the first runs is refused and changes nothing.
  auto second = StartOTADownload(false, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "已有下载任务进行中");

  // Cancel changes the record at once: the snapshot taken right after already reads paused, before
  // the job thread has ended.
  CancelOTADownload();
  otaDownloadStatus s = otaStatusSnapshot();
  EXPECT_EQ(s.State, "paused");
  EXPECT_EQ(s.Error, "已取消");
  ASSERT_TRUE(WaitOTADownloadIdleForTest(10s));
  // The late end of the transfer did not turn the record back.
  EXPECT_EQ(otaStatusSnapshot().State, "paused");
  // The part keeps what had arrived: more than nothing and less than the whole body.
  EXPECT_GT(stdfs::file_size(kPart), 0u);
  EXPECT_LT(stdfs::file_size(kPart), body.size());

  // The next start resumes from the part.
  server.SetDefault(DownloadServer::Of(Mode::kRange));
  // The size of the kept part is the offset the next request must resume from.
  size_t have = stdfs::file_size(kPart);
  EXPECT_EQ(Run().State, "done");
  EXPECT_EQ(server.Ranges().back(), "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(Read(kName), body);
}

TEST_F(PackageDownloadTest, CancelWakesTheWaitBetweenAttempts) {
  Hooks(60s);  // the pause would outlast the test by far
  DownloadServer server(Body(1000));
  server.SetDefault(DownloadServer::Of(Mode::kStatus));
  Offer(server, 1000);

  ASSERT_TRUE(StartOTADownload(false, false).ok());
  // Waits for the first pause to begin, which means one failed request has been made and the job
  // is now in its 60 s wait.
  for (int i = 0; i < 1000 && RetryPauses().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(RetryPauses().size(), 1u);
  CancelOTADownload();
  // Cancel has to wake the job from its 60 s pause, or the idle wait below would time out.
  EXPECT_EQ(otaStatusSnapshot().State, "paused");
  EXPECT_TRUE(WaitOTADownloadIdleForTest(10s));
  otaDownloadStatus s = otaStatusSnapshot();
  EXPECT_EQ(s.State, "paused");
  EXPECT_EQ(s.Error, "已取消");
  // No second request follows the cancelled pause.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(PackageDownloadTest, AnExceptionInTheJobIsRecordedAndFreesTheNextStart) {
  DownloadServer server(Body(1000));
  server.SetDefault(DownloadServer::Of(Mode::kStatus));
  Offer(server, 1000);
  {
    std::scoped_lock lock(mu_);
    // Makes the pause hook throw, so the first retry raises an exception inside the job.
    throw_in_pause_ = true;
  }
  otaDownloadStatus s = Run();
  EXPECT_EQ(s.State, "error");
  // The exception's message becomes the recorded error, and the job still ends so that Run's idle
  // wait returns.
  EXPECT_EQ(s.Error, "pause exploded");

  {
    std::scoped_lock lock(mu_);
    throw_in_pause_ = false;
  }
  server.SetDefault(DownloadServer::Of(Mode::kRange));
  // With the hook restored and a working server, a new start is accepted, so the exception did not
  // leave a job counted as running.
  EXPECT_EQ(Run().State, "done");
}

TEST_F(PackageDownloadTest, ExistingPackageNeedsOverwrite) {
  const std::string body = Body(2000);
  DownloadServer server(body);
  Offer(server, 2000);

  struct Case {
    const char* name;
    std::string existing;  // file on disk
    std::string content;
  };
  const Case cases[] = {
      {"same name", kName, "old"},
      {"same name, empty file", kName, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale part is written too, to show that a refusal leaves it untouched.
    WriteFile(c.existing, c.content);
    WriteFile(kPart, "stale");
    otaPackageExistsError exists;
    // Without overwrite, an existing package file is refused even when it is empty, and its name
    // and version are reported through `exists`.
    auto refused = StartOTADownload(false, false, &exists);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "3.42.0 版本已存在");
    EXPECT_EQ(exists.Filename, c.existing);
    EXPECT_EQ(exists.Version, "3.42.0");
    EXPECT_EQ(otaStatusSnapshot().State, "idle");  // a refusal leaves the record alone
    EXPECT_EQ(Read(kPart), "stale");
  }

  // With overwrite the package and its part go first, and the download starts at byte 0.
  otaDownloadStatus s = Run(true);
  EXPECT_EQ(s.State, "done");
  EXPECT_EQ(server.Ranges(), (std::vector<std::string>{""}));
  EXPECT_EQ(Read(kName), body);
}

TEST_F(PackageDownloadTest, FetchThroughTheHubOffer) {
  // Clears the hooks so the job asks FakeHub for its offer instead of reading pkg_.
  SetOTADownloadHooksForTest({});
  const std::string body = Body(5000);
  DownloadServer server(body);
  vorkel::testing::FakeHub hub;
  SetHub(hub.URL(), "");
  // The version endpoint returns an envelope holding the offer, with package_size equal to the
  // body's length.
  hub.Set("version", vorkel::testing::FakeHub::Envelope(
                         R"({"latest":"3.42.0","package_url":")" + server.URL("/dl/x.zip") +
                         R"(","package_filename":")" + kName + R"(","package_sha256":")" +
                         Sha(body) + R"(","package_size":5000})"));
  EXPECT_EQ(Run().State, "done");
  EXPECT_EQ(Read(kName), body);

  hub.Set("version", vorkel::testing::FakeHub::Envelope(R"({"latest":"3.42.0","package_url":""})"));
  // An offer with no package URL is refused at once, even with overwrite set.
  auto refused = StartOTADownload(false, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "当前型号暂无可用升级包");
}

TEST_F(PackageDownloadTest, SavedRunningStatusLoadsAsPaused) {
  ASSERT_TRUE(platform::fs::MkdirAll("cache").ok());
  WriteFile("cache/ota-download.json",
            R"({"state":"running","filename":"vorkel-3.42.0.zip","received":5,"total":10,)"
            R"("percent":50,"speed_bps":3,"updated_at":1700000000})");
  // A record saved as running loads as paused with a restart message, and keeps its counters and
  // timestamp.
  otaDownloadStatus s = otaStatusSnapshot();
  EXPECT_EQ(s.State, "paused");
  EXPECT_EQ(s.Error, "进程重启后请继续下载");
  EXPECT_EQ(s.Received, 5);
  EXPECT_EQ(s.UpdatedAt, 1700000000);

  // Dismiss clears every field but the state and the time.
  DismissOTADownloadStatus();
  s = otaStatusSnapshot();
  // updated_at becomes the fake clock's current time.
  EXPECT_EQ(platform::json::Encode(s.ToJSON()),
            R"({"state":"idle","received":0,"total":0,"percent":0,"speed_bps":0,"updated_at":)" +
                std::to_string(clock_.NowUnix()) + "}");
}

TEST(OTAProgressMeter, ReportsEvery500msAndMeasuresSpeedOverASecond) {
  struct Step {
    int64_t bytes, at_ms;
    bool report;
    int64_t speed;
  };
  // A report comes once 500 ms have passed since the last one. Speed is given only when at least a
  // second has passed since the last measurement, as bytes since then per second, and is 0
  // otherwise. At 1000 ms, 500 bytes over 1000 ms give 500; at 2000 ms, 200+200+600 over 1000 ms
  // give 1000; at 4000 ms, 50+1000 over 2000 ms give 525.
  const Step steps[] = {
      {100, 400, false, 0},  {100, 500, true, 0},     {300, 1000, true, 500},
      {200, 1400, false, 0}, {200, 1500, true, 0},    {600, 2000, true, 1000},
      {50, 2100, false, 0},  {1000, 4000, true, 525},
  };
  detail::ProgressMeter meter(0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    int64_t speed = -1;
    EXPECT_EQ(meter.Add(s.bytes, s.at_ms, &speed), s.report);
    if (s.report) {
      EXPECT_EQ(speed, s.speed);
    }
  }
  // OTAPercent returns 0 for an unknown total, rounds down (999 of 1000 gives 99) and caps at 100.
  EXPECT_EQ(detail::OTAPercent(50, 0), 0);
  EXPECT_EQ(detail::OTAPercent(999, 1000), 99);
  EXPECT_EQ(detail::OTAPercent(2000, 1000), 100);
}

TEST_F(PackageDownloadTest, ReplaceFileFallsBackToACopy) {
  WriteFile("src.part", "payload");
  WriteFile("dst.zip", "old");
  // Rename function that always fails with EXDEV, forcing the copy path.
  auto refuse = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  ASSERT_TRUE(detail::otaReplaceFile("src.part", "dst.zip", refuse).ok());
  EXPECT_EQ(Read("dst.zip"), "payload");
  EXPECT_FALSE(stdfs::exists("src.part"));
  // Seven pauses, growing by 80 ms each, are taken through the same sleep hook before the copy
  // succeeds.
  EXPECT_EQ(RetryPauses(), (std::vector<int64_t>{80, 160, 240, 320, 400, 480, 560}));
  struct stat sb {};
  ASSERT_EQ(::stat("dst.zip", &sb), 0);
  // The copied file gets mode 0644.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // A target that cannot be created either reports both failures.
  WriteFile("src.part", "payload");
  // A non-empty directory at the target makes both the rename and opening the target for the copy
  // fail.
  stdfs::create_directories("busy.zip/inside");
  auto failed = detail::otaReplaceFile("src.part", "busy.zip");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("rename src.part busy.zip: "), std::string::npos);
  EXPECT_NE(failed.error().message().find("; copy fallback open: open busy.zip: "),
            std::string::npos);
  // The source file is kept when both ways fail.
  EXPECT_EQ(Read("src.part"), "payload");
}

}  // namespace
}  // namespace vorkel::hub
