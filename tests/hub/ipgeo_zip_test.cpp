/*
 * Tests unpacking a zip archive that must hold exactly one IP database file, and checking that
 * file as a v4 or v6 database. The fixture's Extract writes the archive and a placeholder target
 * holding "old", then calls the extractor. On every failure it asserts that the target still reads
 * "old" and that no ".tmp" file is left beside it, so each refusal case also tests that a failed
 * unpack leaves the installed file as it was. Archives come from MakeZip as stored or deflated
 * entries. DeclareSize rewrites the size recorded in an archive, so the reader can be tested
 * against headers that misstate the size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/ipgeo_test_util.h"
#include "hub/ipgeo_upgrade.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "support/xdb_builder.h"

namespace vorkel::hub {
namespace {

using testing::MakeZip;
using testing::ZipEntry;
namespace fs = platform::fs;

class IpgeoZipTest : public ::testing::Test {
 protected:
  // Unpacks `zip` into a target that holds "old"; on failure the target must still hold it.
  platform::Result<void> Extract(const std::string& zip, const std::string& name = "ip2region_v4.xdb") {
    EXPECT_TRUE(fs::WriteFile(zip_path_, zip, 0644));
    EXPECT_TRUE(fs::WriteFile(target_, "old", 0644));
    auto r = extractIpgeoZipSingleXdb(zip_path_, target_, name);
    if (!r) {
      EXPECT_EQ(fs::ReadFile(target_).value_or(""), "old");
      EXPECT_FALSE(fs::Exists(target_ + ".tmp"));
    }
    return r;
  }

  // Both paths below are built from dir_, which works only because members are initialised in
  // declaration order, so dir_ must stay declared first.
  test_support::XdbTempDir dir_;
  std::string zip_path_ = dir_.File("p.zip");
  std::string target_ = dir_.File("ip2region_v4.xdb");
};

TEST_F(IpgeoZipTest, AcceptsTheOneEntryAlsoUnderADirectory) {
  const std::string xdb = testing::V4Xdb("A|B|C|D|AA");
  // The entry is accepted when its last path component is the expected name, whether directories
  // are separated by / or by backslashes.
  for (const std::string name :
       {"ip2region_v4.xdb", "db/ip2region_v4.xdb", "db\\2026\\ip2region_v4.xdb"}) {
    SCOPED_TRACE(name);
    // Each name is tried both stored and deflated; Extract rewrites the target to "old" every
    // round, so the read-back shows this round's output.
    for (bool deflate : {false, true}) {
      ASSERT_TRUE(Extract(MakeZip({{name, xdb}}, deflate)));
      EXPECT_EQ(fs::ReadFile(target_).value_or(""), xdb);
    }
  }
}

TEST_F(IpgeoZipTest, RefusesWhatIsNotTheOneXdbEntry) {
  const std::string xdb = testing::V4Xdb("A|B|C|D|AA");
  std::string bad_crc = MakeZip({{"ip2region_v4.xdb", xdb}});
  // Changing one byte keeps the length, so the sizes still agree and only the CRC check can catch
  // it.
  bad_crc[bad_crc.find("A|B|C")] = 'Z';  // stored data, so the byte is in the archive
  std::string short_size = MakeZip({{"ip2region_v4.xdb", xdb}}, true);
  // Declares 10 bytes fewer than the deflated data really expands to, so the reader gets more
  // output than announced.
  testing::DeclareSize(short_size, static_cast<uint32_t>(xdb.size() - 10));
  std::string over_declared = MakeZip({{"ip2region_v4.xdb", "small"}}, true);
  // The real entry is only five bytes, so the refusal in this case rests on the declared size
  // alone.
  testing::DeclareSize(over_declared, static_cast<uint32_t>(kIpgeoXdbCap + 1));
  struct Case {
    std::string what;
    std::string zip;
    std::string error;  // exact, or prefix when it ends in ": "
  } cases[] = {
      {"two entries", MakeZip({{"ip2region_v4.xdb", xdb}, {"README", "x"}}), "zip 内须恰好一个文件"},
      {"directory entry counts",
       MakeZip({{"db/", "", true}, {"db/ip2region_v4.xdb", xdb}}),
       "zip 内须恰好一个文件"},
      {"no entry", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "zip 内须恰好一个文件"},
      {"wrong case", MakeZip({{"IP2REGION_v4.xdb", xdb}}), "zip 内文件名须为 ip2region_v4.xdb"},
      {"other kind", MakeZip({{"ip2region_v6.xdb", xdb}}), "zip 内文件名须为 ip2region_v4.xdb"},
      {"dot dot", MakeZip({{"../ip2region_v4.xdb", xdb}}), "非法路径"},
      {"declared over the cap", over_declared, "xdb 过大"},
      {"not a zip", "PK but not really", "打开 zip 失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Extract(c.zip);
    ASSERT_FALSE(r);
    // An expected text ending in ": " is matched as a prefix because the rest of the message
    // varies.
    if (platform::HasSuffix(c.error, ": ")) {
      EXPECT_TRUE(platform::HasPrefix(r.error().message(), c.error)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The reader's own checks: their texts are libzip's, the point is that they fail.
  for (auto [what, zip] : {std::pair{"bad CRC", bad_crc}, {"declared size too small", short_size}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(Extract(zip));
  }
}

TEST_F(IpgeoZipTest, AnEntryOverTheCapFailsAtTheCapWhateverItDeclares) {
  const std::string big(static_cast<size_t>(kIpgeoXdbCap) + 1, '\0');
  std::string zip = MakeZip({{"ip2region_v4.xdb", big}}, true);
  auto r = Extract(zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdb 过大");
  // After the header claims only 1000 bytes, the same oversized entry must still be stopped at the
  // cap while reading, so the limit does not depend on the declared size.
  testing::DeclareSize(zip, 1000);
  r = Extract(zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdb 过大");
}

TEST_F(IpgeoZipTest, VerifiesTheFileAsAnXdbOfItsKind) {
  std::vector<uint8_t> truncated = test_support::BuildXdb(4, {{"1.0.0.0", "1.0.0.255", "A|B|C|D|AA"}});
  // Dropping the last 20 bytes keeps the beginning of a valid one-range database, so the check has
  // to notice the missing tail.
  truncated.resize(truncated.size() - 20);
  struct Case {
    std::string what;
    std::string bytes;
    std::string kind;
    bool ok;
  } cases[] = {
      {"v4 as v4", testing::V4Xdb("A|B|C|D|AA"), "v4", true},
      {"v6 as v6", testing::V6Xdb("A|B|C|D|AA"), "v6", true},
      {"v6 as v4", testing::V6Xdb("A|B|C|D|AA"), "v4", false},
      {"v4 as v6", testing::V4Xdb("A|B|C|D|AA"), "v6", false},
      {"not an xdb", std::string(600000, 'x'), "v4", false},
      {"empty", "", "v4", false},
      {"cut short", testing::AsString(truncated), "v4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::WriteFile(target_, c.bytes, 0644));
    // The file at the target path is checked against the named kind, and every failure is expected
    // to carry the same invalid-file prefix.
    auto r = verifyIpgeoXdb(target_, c.kind);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r) {
      EXPECT_TRUE(platform::HasPrefix(r.error().message(), "IP 库文件无效: "));
    }
  }
}

}  // namespace
}  // namespace vorkel::hub
