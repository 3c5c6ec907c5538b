/*
 * Tests the IP-location layer. It covers parsing of pipe-separated region text into IPGeoInfo,
 * Chinese or English labels chosen by locale, English names for country codes and places, loopback
 * and private addresses classified without any database, and normalisation of addresses and
 * database paths. The IPGeoInit fixture writes small v4 and v6 databases at the default paths
 * under a temporary root, captures log lines, and drives InitIPGeo, which replaces the reader that
 * LookupIPGeo uses. Descriptor counts read from /proc/self/fd show whether reloads and failed
 * loads release their file handles.
 */
#include "ipgeo/ipgeo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipgeo/ipgeo_internal.h"
#include "platform/base/log.h"
#include "support/xdb_builder.h"

namespace vorkel::ipgeo {
namespace {

using test_support::BuildXdb;
using test_support::WriteFileBytes;
using test_support::XdbTempDir;

// The expected labels show the rules. The Chinese label joins country, province and city with " ·
// ", skipping empty and "0" fields and never showing ISP or code. The English label translates
// each part, keeps a part with no English name as written, and drops a part equal to one already
// shown. So "中国|北京|北京市|联通|CN" gives "China · Beijing", while the Chinese label keeps all three
// parts and even keeps "中国 · 中国".
TEST(GeoLabel, ChineseAndEnglish) {
  struct Case {
    const char* region;  // country|province|city|ISP|code
    const char* zh;
    const char* en;
  } cases[] = {
      {"中国|广东省|深圳市|电信|CN", "中国 · 广东省 · 深圳市", "China · Guangdong · Shenzhen"},
      {"中国|北京|北京市|联通|CN", "中国 · 北京 · 北京市", "China · Beijing"},
      {"中国|0|0|0|CN", "中国", "China"},
      {"中国||中国||CN", "中国 · 中国", "China"},
      {"美国|加利福尼亚|0|0|US", "美国 · 加利福尼亚", "United States · 加利福尼亚"},
      {"日本|0|0|0|", "日本", "日本"},
      {"日本|东京都|0|0|JP", "日本 · 东京都", "Japan · 东京都"},
      {"中国|宁夏自治区|银川市|0|CN", "中国 · 宁夏自治区 · 银川市", "China · Ningxia · Yinchuan"},
      {"中国|内蒙古自治区|锡林郭勒盟|0|CN", "中国 · 内蒙古自治区 · 锡林郭勒盟",
       "China · Inner Mongolia · 锡林郭勒盟"},
      {"中国|香港特别行政区|香港|0|HK", "中国 · 香港特别行政区 · 香港", "Hong Kong"},
      {"中华人民共和国|台湾省|台北市|0|0", "中华人民共和国 · 台湾省 · 台北市",
       "China · Taiwan · Taipei"},
      {"本地|0|0|0|LOCAL", "本地", "Local"},
      {"内网|0|0|0| private ", "内网", "Private network"},
      {"0|0|0|0|0", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    // Both labels come from the same parsed fields, and SCOPED_TRACE names the failing row by its
    // region text.
    const IPGeoInfo g = ParseIPRegion(c.region);
    EXPECT_EQ(FormatGeoLabelLang("zh-cn", g.Country, g.Province, g.City, g.ISP, g.CountryCode),
              c.zh);
    EXPECT_EQ(FormatGeoLabelLang("en", g.Country, g.Province, g.City, g.ISP, g.CountryCode), c.en);
  }
}

// English is chosen when the trimmed locale, compared without case, is "en" or starts with "en"
// followed by "-" or "_". "english", an empty locale and other languages give Chinese.
TEST(GeoLabel, LocaleChoosesTheLanguage) {
  struct Case {
    const char* locale;
    bool english;
  } cases[] = {{"en", true},       {"EN_us", true},  {"en-GB", true}, {" en ", true},
               {"english", false}, {"zh-cn", false}, {"", false},     {"de", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(preferEnglishGeo(c.locale), c.english);
  }
}

// Fields are trimmed, a lone "0" becomes empty, a sixth field is ignored, and missing trailing
// fields stay empty. "00" and "0.0" are kept, so only the exact text "0" counts as blank.
TEST(GeoLabel, ParseIPRegionFields) {
  EXPECT_EQ(ParseIPRegion(" 中国 | 0 |广州市|移动|CN|extra"),
            (IPGeoInfo{"中国", "", "广州市", "移动", "CN"}));
  EXPECT_EQ(ParseIPRegion("中国|广东"), (IPGeoInfo{"中国", "广东", "", "", ""}));
  EXPECT_EQ(ParseIPRegion("00|0.0|0"), (IPGeoInfo{"00", "0.0", "", "", ""}));
}

TEST(GeoNames, CountryTableAndItsExceptions) {
  // Both table sizes are pinned, so adding or removing an entry means updating these counts.
  EXPECT_EQ(countryNamesEN().size(), 249u);
  EXPECT_EQ(placeNamesEN().size(), 164u);
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {
      {"BN", "Brunei"},
      {"BQ", "Caribbean Netherlands"},
      {"CD", "Congo (DRC)"},
      {"GB", "United Kingdom"},
      {"GS", "South Georgia"},
      {"HM", "Heard Island"},
      {"KP", "North Korea"},
      {"KR", "South Korea"},
      {"LA", "Laos"},
      {"PN", "Pitcairn Islands"},
      {"PS", "Palestine"},
      {"RU", "Russia"},
      {"SH", "Saint Helena"},
      {"ST", "São Tomé and Príncipe"},
      {"SY", "Syria"},
      {"TZ", "Tanzania"},
      {"UM", "U.S. Outlying Islands"},
      {"US", "United States"},
      {"VA", "Vatican City"},
      {"VG", "British Virgin Islands"},
      {"VI", "U.S. Virgin Islands"},
      {"VN", "Vietnam"},
      {"CN", "China"},
      {"HK", "Hong Kong"},
      {"MO", "Macao"},
      {"TW", "Taiwan"},
      {"TR", "Türkiye"},
      {"CZ", "Czechia"},
      // Parenthesised and bracketed parts dropped.
      {"BO", "Bolivia"},
      {"FK", "Falkland Islands"},
      {"CC", "Cocos Islands"},
      {"SX", "Sint Maarten"},
      {"IR", "Iran"},
      {"NL", "Netherlands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // With a known code the name comes from the table, whatever text is passed beside it.
    EXPECT_EQ(englishCountryName("某国", c.code), c.name);
  }
  // Code case and blanks do not matter; "0" and unknown codes fall back to the text.
  EXPECT_EQ(englishCountryName("x", " us "), "United States");
  // Code "0" falls back to the text, and that text still gets its English name, so "中国" becomes
  // "China".
  EXPECT_EQ(englishCountryName("中国", "0"), "China");
  // An unknown code returns the given text, trimmed.
  EXPECT_EQ(englishCountryName(" Atlantis ", "XK"), "Atlantis");
}

// A name maps to English with or without its administrative suffix. A name that has no entry, or
// that would be left empty once its suffix is removed, comes back as written, so "市" alone stays
// "市". Blank text and "0" become empty, and text that is already English passes through unchanged.
TEST(GeoNames, PlaceNamesAndSuffixes) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"中国", "China"},
      {"中华人民共和国", "China"},
      {"本地", "Local"},
      {"内网", "Private network"},
      {"广西壮族自治区", "Guangxi"},
      {"广西", "Guangxi"},
      {"新疆维吾尔自治区", "Xinjiang"},
      {"澳门特别行政区", "Macao"},
      {"西安市", "Xi'an"},
      {"哈尔滨", "Harbin"},
      {"宁夏自治区", "Ningxia"},
      {"广东地区", "Guangdong"},
      {"锡林郭勒盟", "锡林郭勒盟"},
      {"市", "市"},
      {" 0 ", ""},
      {"  ", ""},
      {"Tokyo", "Tokyo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(englishPlaceName(c.name), c.want);
  }
  // The comparison trims outer blanks and ignores letter case, but the whole text must still
  // match.
  EXPECT_TRUE(geoLabelEqualFold(" Beijing", "BEIJING "));
  EXPECT_FALSE(geoLabelEqualFold("Beijing", "Beijin"));
}

TEST(IPGeoLookup, SpecialAddresses) {
  const IPGeoInfo local{"本地", "", "", "", "LOCAL"};
  const IPGeoInfo lan{"内网", "", "", "", "PRIVATE"};
  struct Case {
    const char* ip;
    bool special;
    IPGeoInfo want;
  } cases[] = {
      {"127.0.0.1", true, local},
      {"127.255.0.9", true, local},
      {"::1", true, local},
      {"::ffff:127.0.0.1", true, local},
      {"192.168.1.10", true, lan},
      {"10.1.2.3", true, lan},
      {"172.16.0.1", true, lan},
      {"172.31.255.255", true, lan},
      {"fd00::1", true, lan},
      {"fc00::1", true, lan},
      {"169.254.0.1", true, lan},
      {"fe80::1", true, lan},
      {"224.0.0.251", true, lan},
      {"ff02::fb", true, lan},
      {"::ffff:192.168.0.1", true, lan},
      {"239.1.2.3", false, {}},
      {"172.32.0.1", false, {}},
      {"224.0.1.1", false, {}},
      {"ff05::1", false, {}},
      {"8.8.8.8", false, {}},
      {"fe80::1%eth0", false, {}},
      {"[::1]", false, {}},
      {"localhost", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto [info, special] = geoForSpecialIP(c.ip);
    EXPECT_EQ(special, c.special);
    EXPECT_EQ(info, c.want);
  }
  // LookupIPGeo normalises its input first, so a padded, bracketed, ported form that
  // geoForSpecialIP refuses still resolves as loopback.
  EXPECT_EQ(LookupIPGeo(" [::1]:443 "), local);
  const IPGeoInfo got = LookupIPGeo("::1");
  // The special entry's country text and LOCAL code are enough for the formatter to give "本地" and
  // "Local".
  EXPECT_EQ(FormatGeoLabelLang("zh-cn", got.Country, "", "", "", got.CountryCode), "本地");
  EXPECT_EQ(FormatGeoLabelLang("en", got.Country, "", "", "", got.CountryCode), "Local");
}

TEST(IPGeoLookup, NormalizeAndResolve) {
  // Outer whitespace and a [host] or [host]:port wrapper are removed, and the text inside the
  // brackets is trimmed. An unmatched "[" is left alone, and "[]" yields an empty string.
  EXPECT_EQ(normalizeLookupIP("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(normalizeLookupIP("  1.2.3.4 \t"), "1.2.3.4");
  EXPECT_EQ(normalizeLookupIP("[ ::1 ]"), "::1");
  EXPECT_EQ(normalizeLookupIP("["), "[");
  EXPECT_EQ(normalizeLookupIP("[]"), "");
  EXPECT_EQ(normalizeLookupIP("[::1"), "[::1");

  // A blank configured path uses the default under root. A relative path is joined to root, and an
  // absolute one ignores root. The result is normalised by its text alone, so "/srv/vk" with
  // "../shared/./v4.xdb" gives "/srv/shared/v4.xdb". With an empty root, a leading ".." has
  // nothing to cancel and stays.
  struct Case {
    const char* root;
    const char* configured;
    const char* want;
  } cases[] = {
      {"/srv/vk", "", "/srv/vk/data/ip2region/ip2region_v4.xdb"},
      {"/srv/vk", "  ", "/srv/vk/data/ip2region/ip2region_v4.xdb"},
      {"/srv/vk/", " db//v4.xdb ", "/srv/vk/db/v4.xdb"},
      {"/srv/vk", "../shared/./v4.xdb", "/srv/shared/v4.xdb"},
      {"/srv/vk", "/opt//geo/../v4.xdb", "/opt/v4.xdb"},
      {"", "./db/v4.xdb", "db/v4.xdb"},
      {"", "../v4.xdb", "../v4.xdb"},
      {"", "", "data/ip2region/ip2region_v4.xdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(resolveIPGeoXdbPath(c.root, c.configured, "data/ip2region/ip2region_v4.xdb"), c.want);
  }
}

// Counts open descriptors by listing /proc/self/fd, which ties these tests to Linux. The
// iterator's own directory handle is counted in every call alike, so only differences between
// calls are meaningful.
int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A project root with generated databases at the default paths, and the log captured.
class IPGeoInit : public ::testing::Test {
 protected:
  // The v4 file goes through WriteV4 and the v6 file is written directly. Log output is then
  // routed into log_ so that tests can assert on exact warning lines.
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("data/ip2region"));
    WriteV4("中国|广东省|深圳市|电信|CN");
    WriteFileBytes(v6_, BuildXdb(6, {{"2001:db8::", "2001:db8::ffff", "美国|0|0|0|US"}}));
    platform::SetLogSinkForTest([this](std::string_view line) {
      // Drop the "2006/01/02 15:04:05 " stamp and the line feed.
      line.remove_prefix(std::min<size_t>(20, line.size()));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // The sink may be called from any thread that logs, so appends are locked against Log()
      // copying the vector.
      std::scoped_lock lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Removing the databases first is what makes the following InitIPGeo load nothing. Its
    // warnings still land in log_, just before the sink is dropped.
    std::filesystem::remove_all(dir_.File("data"));
    (void)InitIPGeo(dir_.path(), "", "");  // leaves no reader for the next test
    platform::SetLogSinkForTest(nullptr);
  }
  // Replaces the file the way an upgrade does, so a reader still open keeps the old bytes.
  void WriteV4(const std::string& region) {
    // Writing under a temporary name and renaming replaces the directory entry in one step, so a
    // reload never opens a half-written file. The second range lets tests show that 239.x, not
    // being special, is answered from the database.
    WriteFileBytes(v4_ + ".tmp", BuildXdb(4, {{"1.0.0.0", "1.0.0.255", region},
                                              {"239.1.2.0", "239.1.2.255", "组播|0|0|0|0"}}));
    std::filesystem::rename(v4_ + ".tmp", v4_);
  }
  std::vector<std::string> Log() {
    std::scoped_lock lock(log_mu_);
    // Returns a copy taken under the lock, so callers can index it while other threads keep
    // logging.
    return log_;
  }

  // Must stay declared before v4_ and v6_: members are initialised in declaration order, and those
  // paths are built from dir_.
  XdbTempDir dir_;
  const std::string v4_ = dir_.File("data/ip2region/ip2region_v4.xdb");
  const std::string v6_ = dir_.File("data/ip2region/ip2region_v6.xdb");
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Checks that one reader serves both families, that a second InitIPGeo picks up the rewritten
// file, and that successful loads log nothing.
TEST_F(IPGeoInit, LoadsBothFamiliesAndReloads) {
  EXPECT_EQ(LookupIPGeo("1.0.0.1"), IPGeoInfo{});  // nothing loaded yet
  const int before = OpenDescriptorCount();
  ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
  // The loaded reader accounts for 40 extra descriptors. Seeing the same count after the reload
  // below shows the replaced reader's handles were released rather than accumulated.
  EXPECT_EQ(OpenDescriptorCount(), before + 40);
  EXPECT_EQ(LookupIPGeo("1.0.0.1"), (IPGeoInfo{"中国", "广东省", "深圳市", "电信", "CN"}));
  EXPECT_EQ(LookupIPGeo("[2001:db8::5]:443"), (IPGeoInfo{"美国", "", "", "", "US"}));
  EXPECT_EQ(LookupIPGeo("239.1.2.3").Country, "组播");
  // An address outside every range, text that is not an address, and blank input all give an empty
  // IPGeoInfo rather than an error.
  EXPECT_EQ(LookupIPGeo("9.9.9.9"), IPGeoInfo{});
  EXPECT_EQ(LookupIPGeo("not an ip"), IPGeoInfo{});
  EXPECT_EQ(LookupIPGeo(" "), IPGeoInfo{});

  WriteV4("中国|北京|北京市|联通|CN");
  ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
  EXPECT_EQ(OpenDescriptorCount(), before + 40);  // the old reader's handles are closed
  EXPECT_EQ(LookupIPGeo("1.0.0.1").City, "北京市");
  EXPECT_TRUE(Log().empty());
}

TEST_F(IPGeoInit, EmptyRootIsTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // An empty root resolves both the default v4 path and this relative v6 path against the working
  // directory. The directory is restored before asserting, because a failing ASSERT returns at
  // once and would leave the process inside the temporary root.
  const bool ok = InitIPGeo("", "", "data/ip2region/ip2region_v6.xdb").ok();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(ok);
  EXPECT_EQ(LookupIPGeo("1.0.0.1").Province, "广东省");
}

// A failed InitIPGeo returns its error and leaves the previously loaded reader answering lookups.
TEST_F(IPGeoInit, FailedLoadKeepsTheReaderInUse) {
  ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
  // 100 zero bytes fall short of the 256-byte header the loader reads.
  WriteFileBytes(dir_.File("bad.xdb"), std::vector<uint8_t>(100, 0));
  auto r = InitIPGeo(dir_.path(), "bad.xdb", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to create v4 config: loading header: incomplete read: readed bytes should be "
            "256");
  // The third argument is the v6 path; pointing it at the v4 file fails the family check in the
  // header.
  r = InitIPGeo(dir_.path(), "", "data/ip2region/ip2region_v4.xdb");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to create v6 config: ip verison not match: xdb file " +
                                     v4_ + " with ip version=IPv4, as IPv6 expected");
  EXPECT_EQ(LookupIPGeo("1.0.0.1").Country, "中国");
}

// A missing file disables only its own family and logs one warning carrying the path and the stat
// error. With both files missing, init still succeeds: it logs a warning per family plus a final
// one that nothing loaded, and holds no descriptors.
TEST_F(IPGeoInit, MissingFilesDisableTheirFamily) {
  const int before = OpenDescriptorCount();
  std::filesystem::remove(v6_);
  ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
  EXPECT_EQ(LookupIPGeo("1.0.0.1").Country, "中国");
  EXPECT_EQ(LookupIPGeo("2001:db8::1"), IPGeoInfo{});
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0], "warn: [ipgeo] ip2region v6 xdb 未找到，IPv6 归属地不可用: " + v6_ +
                          " (stat " + v6_ + ": no such file or directory)");

  std::filesystem::remove(v4_);
  ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
  EXPECT_EQ(LookupIPGeo("1.0.0.1"), IPGeoInfo{});
  // Back to the starting count: a reader without files keeps no handles open.
  EXPECT_EQ(OpenDescriptorCount(), before);
  const auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].rfind("warn: [ipgeo] ip2region v4 xdb 未找到，IPv4 归属地不可用: " + v4_, 0),
            0u);
  EXPECT_EQ(
      log[3],
      "warn: [ipgeo] ip2region v4/v6 均未加载，归属地解析不可用（可将 xdb 放到 data/ip2region/ "
      "后重启，或后台 IP库升级）");
}

// Eight threads look up one address while the main thread rewrites and reloads the v4 file six
// times. Every result must be the old city, the new city, or empty; text from neither database
// counts as wrong.
TEST_F(IPGeoInit, LookupsDuringReloadsGiveOldNewOrNothing) {
  ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::string city = LookupIPGeo("1.0.0.1").City;
        if (city != "深圳市" && city != "北京市" && !city.empty()) ++wrong;
        ++lookups;
      }
    });
  }
  for (int i = 0; i < 6; ++i) {
    WriteV4(i % 2 == 0 ? "中国|北京|北京市|联通|CN" : "中国|广东省|深圳市|电信|CN");
    ASSERT_TRUE(InitIPGeo(dir_.path(), "", "").ok());
    // Waiting for at least 200 more lookups after each reload makes the threads run against every
    // new reader, not only the last one.
    const int seen = lookups;
    while (lookups < seen + 200) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // The rewrites alternate starting with Beijing, so the last one (i = 5) writes Shenzhen back.
  EXPECT_EQ(LookupIPGeo("1.0.0.1").City, "深圳市");
}

}  // namespace
}  // namespace vorkel::ipgeo
