/*
 * Tests the xdb layer directly. Searchers are made from a file alone, from a file with a preloaded
 * vector index, or from the whole content in memory, over databases produced by BuildXdb.
 * Parameterised tests run each case in all three modes: inclusive range ends, empty text in gaps,
 * and errors rather than reads outside the data for corrupt offsets, short region reads and
 * truncated files. Other tests cover address parsing, header fields and version checks, Verify's
 * size limit set by pointer width, and the messages from partial loads.
 */
#include "ipgeo/xdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/xdb_builder.h"

namespace vorkel::ipgeo {
namespace {

using platform::Sprintf;
using test_support::BuildXdb;
using test_support::PutLE32;
using test_support::WriteFileBytes;
using test_support::XdbCellOffset;
using test_support::XdbRange;
using test_support::XdbTempDir;

// The ranges include one on the lowest and one on the highest addresses, a single-address range,
// one crossing from 5.0.x into 5.1.x, and one with empty region text.
const std::vector<XdbRange> kV4Ranges = {
    {"0.0.0.0", "0.0.0.255", "bottom"}, {"1.0.0.0", "1.0.0.255", "中国|0|福建省|福州市|电信|CN"},
    {"1.0.1.10", "1.0.1.20", "A"},      {"1.0.2.7", "1.0.2.7", "single"},
    {"2.0.5.0", "2.0.5.255", "late"},   {"5.0.255.0", "5.1.0.255", "spans"},
    {"6.0.0.0", "6.0.0.255", ""},       {"255.255.255.0", "255.255.255.255", "top"},
};

// The ranges include a one-address entry, a wide span, and a range reaching the top of the IPv6
// space.
const std::vector<XdbRange> kV6Ranges = {
    {"2001:db8::", "2001:db8::ffff", "doc"},
    {"2001:db8::1:0", "2001:db8::1:0", "one"},
    {"2400:cb00::", "2400:cbff:ffff:ffff:ffff:ffff:ffff:ffff", "spans6"},
    {"ffff:ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "top6"},
};

struct Hit {
  const char* ip;
  const char* want;
};

// Each entry's two inclusive ends, gaps inside and between cells, an empty cell, an address
// below the first entry of its cell, an entry without region text, the address-space ends.
const Hit kV4Hits[] = {
    {"0.0.0.0", "bottom"},
    {"1.0.0.0", "中国|0|福建省|福州市|电信|CN"},
    {"1.0.0.255", "中国|0|福建省|福州市|电信|CN"},
    {"1.0.1.9", ""},
    {"1.0.1.10", "A"},
    {"1.0.1.20", "A"},
    {"1.0.1.21", ""},
    {"1.0.2.6", ""},
    {"1.0.2.7", "single"},
    {"1.0.2.8", ""},
    {"1.0.3.0", ""},
    {"2.0.0.1", ""},
    {"2.0.5.0", "late"},
    {"3.1.1.1", ""},
    {"5.0.255.0", "spans"},
    {"5.0.255.255", "spans"},
    {"5.1.0.0", "spans"},
    {"5.1.0.255", "spans"},
    {"5.1.1.0", ""},
    {"6.0.0.9", ""},
    {"::ffff:1.0.1.15", "A"},
    {"255.255.255.255", "top"},
};

// Addresses outside every range give empty text. ::1 is no exception, since this layer has no
// special addresses.
const Hit kV6Hits[] = {
    {"2001:db8::", "doc"},
    {"2001:db8::ffff", "doc"},
    {"2001:db8::1:0", "one"},
    {"2001:db8::fff:0", ""},
    {"2001:db7::1", ""},
    {"2400:cb00::", "spans6"},
    {"2400:cb80::1", "spans6"},
    {"2400:cbff:ffff:ffff:ffff:ffff:ffff:ffff", "spans6"},
    {"2400:cc00::", ""},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "top6"},
    {"::1", ""},
};

// The three ways a searcher can get its data: file only, file plus vector index, memory.
enum class Mode { kFile, kVectorIndex, kContent };

// Loads the vector index or the full content according to the mode and passes them, with the path,
// to NewSearcher; in file mode both stay empty. EXPECT_TRUE is used instead of ASSERT_TRUE because
// gtest's ASSERT macros compile only in functions returning void.
std::unique_ptr<Searcher> MakeSearcher(const Version& v, const std::string& path, Mode mode) {
  auto file = File::Open(path);
  EXPECT_TRUE(file.ok());
  Bytes vindex;
  Bytes content;
  if (mode == Mode::kVectorIndex) vindex = *LoadVectorIndex(*file);
  if (mode == Mode::kContent) content = *LoadContent(*file);
  auto s = NewSearcher(v, path, vindex, content);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

class XdbSearch : public ::testing::TestWithParam<Mode> {
 protected:
  XdbTempDir dir_;
};

// Every hit is checked in each mode. Gaps between and inside cells, and an entry with empty text,
// all come back as successful empty strings.
TEST_P(XdbSearch, FindsInclusiveRangesAndEmptyTextElsewhere) {
  const std::string v4 = dir_.File("v4.xdb");
  const std::string v6 = dir_.File("v6.xdb");
  WriteFileBytes(v4, BuildXdb(4, kV4Ranges));
  WriteFileBytes(v6, BuildXdb(6, kV6Ranges));
  auto s4 = MakeSearcher(IPv4, v4, GetParam());
  for (const Hit& h : kV4Hits) {
    SCOPED_TRACE(h.ip);
    auto got = s4->Search(std::string_view(h.ip));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, h.want);
  }
  auto s6 = MakeSearcher(IPv6, v6, GetParam());
  for (const Hit& h : kV6Hits) {
    SCOPED_TRACE(h.ip);
    auto got = s6->Search(std::string_view(h.ip));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, h.want);
  }
}

// Overwrites the first and last entry pointers stored in the vector-index cell for 1.0.x. A search
// must then fail with a message naming a read at the bad offset, or come back empty when the last
// pointer lies below the first.
TEST_P(XdbSearch, CorruptOffsetsGiveErrorsNotStrayReads) {
  std::vector<uint8_t> good = BuildXdb(4, kV4Ranges);
  const int64_t size = static_cast<int64_t>(good.size());
  const bool from_content = GetParam() == Mode::kContent;
  // The real first pointer, kept for the cases that corrupt only the last one.
  const uint32_t first = test_support::GetLE32(good, XdbCellOffset(1, 0));
  // Points 100 bytes past the end of the file.
  const auto beyond = static_cast<uint32_t>(size + 100);
  struct Case {
    const char* name;
    uint32_t first, last;
    const char* ip;
    std::string want;  // prefix of the error, "" for an empty result
  } cases[] = {
      {"entries beyond the end", beyond, beyond, "1.0.0.1",
       Sprintf("read segment index at %d: ", beyond)},
      {"last entry below the first", first, 300, "1.0.0.1", ""},
      {"last entry far out", first, 0xffffffffu, "1.0.2.7", "read segment index at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    PutLE32(bytes, XdbCellOffset(1, 0), c.first);
    PutLE32(bytes, XdbCellOffset(1, 0) + 4, c.last);
    const std::string path = dir_.File("corrupt.xdb");
    WriteFileBytes(path, bytes);
    auto got = MakeSearcher(IPv4, path, GetParam())->Search(std::string_view(c.ip));
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
    // The underlying cause depends on the mode. Memory-backed reads report a short copy, while
    // reads from the file report EOF.
    EXPECT_NE(got.error().message().find(from_content ? "incomplete read: readed bytes should be "
                                                      : "handle read: EOF"),
              std::string::npos)
        << got.error().message();
  }
}

TEST_P(XdbSearch, RegionPastTheEndIsAnError) {
  std::vector<uint8_t> bytes = BuildXdb(4, {{"9.9.0.0", "9.9.0.255", "nine"}});
  // The vector-index cell for 9.9 holds the offset of the only entry.
  const int64_t entry = test_support::GetLE32(bytes, XdbCellOffset(9, 9));
  const uint32_t bad = static_cast<uint32_t>(bytes.size() - 2);  // only 2 of 4 bytes left
  // Rewrites the entry for 9.9.0.x so its region read starts at bad, where too few bytes remain.
  PutLE32(bytes, entry + 10, bad);
  const std::string path = dir_.File("region.xdb");
  WriteFileBytes(path, bytes);
  auto got = MakeSearcher(IPv4, path, GetParam())->Search(std::string_view("9.9.0.1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            Sprintf("read region at %d: incomplete read: readed bytes should be 4", bad));
}

TEST_P(XdbSearch, TruncatedFileFailsTheSearchThatReachesPastTheEnd) {
  std::vector<uint8_t> bytes = BuildXdb(4, kV4Ranges);
  bytes.resize(bytes.size() - 20);  // cuts into the last entries
  const std::string path = dir_.File("cut.xdb");
  WriteFileBytes(path, bytes);
  auto s = MakeSearcher(IPv4, path, GetParam());
  // An early range still resolves, so making the searcher did not check the file as a whole; only
  // the search that reaches the cut fails.
  auto hit = s->Search(std::string_view("1.0.0.7"));
  ASSERT_TRUE(hit.ok()) << hit.error().message();
  EXPECT_EQ(*hit, "中国|0|福建省|福州市|电信|CN");
  auto cut = s->Search(std::string_view("255.255.255.1"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message().rfind("read segment index at ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, XdbSearch,
                         ::testing::Values(Mode::kFile, Mode::kVectorIndex, Mode::kContent));

// A v4 searcher refuses IPv6 text with a family error. It refuses malformed text, leading zeros,
// zoned addresses and brackets with a parse error quoting the input.
TEST(XdbSearcher, RefusesAddressesOfTheOtherFamilyAndBadText) {
  XdbTempDir dir;
  const std::string path = dir.File("v4.xdb");
  WriteFileBytes(path, BuildXdb(4, kV4Ranges));
  auto s4 = MakeSearcher(IPv4, path, Mode::kVectorIndex);
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"2001:db8::1", "invalid ip address(IPv4 expected)"},
      {"1.2.3", "parse ip 1.2.3: invalid ip address: 1.2.3"},
      {"01.2.3.4", "parse ip 01.2.3.4: invalid ip address: 01.2.3.4"},
      {"fe80::1%eth0", "parse ip fe80::1%eth0: invalid ip address: fe80::1%eth0"},
      {"[::1]", "parse ip [::1]: invalid ip address: [::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = s4->Search(std::string_view(c.ip));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Making a v6 searcher over a v4 file is not refused here, but its IPv4 search fails the family
  // check.
  auto s6 = MakeSearcher(IPv6, path, Mode::kFile);
  auto got = s6->Search(std::string_view("1.0.0.1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid ip address(IPv6 expected)");
}

TEST(XdbParseIP, FamiliesAndMappedAddresses) {
  // IPv4 and the ::ffff: mapped form both give 4 bytes, while other embedded forms such as
  // 64:ff9b:: stay 16 bytes.
  EXPECT_EQ(*ParseIP("1.2.3.4"), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(*ParseIP("::ffff:1.2.3.4"), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(ParseIP("64:ff9b::1.2.3.4")->size(), 16u);
  EXPECT_EQ(ParseIP("::1")->size(), 16u);
  // The view is 8 bytes long and includes a trailing NUL, which makes the text invalid.
  EXPECT_EQ(ParseIP(std::string_view("1.2.3.4\0", 8)).error().message().rfind("invalid ip", 0), 0u);
}

TEST(XdbHeader, ParsesFieldsAndRefusesShortBuffers) {
  // A v6 file built with 4-byte pointers: its first 20 bytes are enough for NewHeader, while 19
  // bytes are refused.
  std::vector<uint8_t> bytes = BuildXdb(6, kV6Ranges, {.runtime_ptr_bytes = 4});
  auto h = NewHeader(std::span<const uint8_t>(bytes.data(), 20));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Version, 3);
  EXPECT_EQ(h->IndexPolicy, 1);
  EXPECT_EQ(h->IPVersion, 6);
  EXPECT_EQ(h->RuntimePtrBytes, 4);
  EXPECT_EQ(h->StartIndexPtr, test_support::GetLE32(bytes, 8));
  EXPECT_EQ(NewHeader(std::span<const uint8_t>(bytes.data(), 19)).error().message(),
            "invalid input buffer");

  // Version 2 is taken as IPv4 whatever IPVersion says. Version 3 needs IPVersion 4 or 6. The
  // offending number is quoted in backquotes: the structure version for version 1, and the IP
  // version for 5.
  struct Case {
    Header header;
    const char* want;  // "" for IPv4/IPv6 below
    int want_id;
  } cases[] = {
      {{.Version = 2, .IPVersion = 6}, "", 4},
      {{.Version = 3, .IPVersion = 4}, "", 4},
      {{.Version = 3, .IPVersion = 6}, "", 6},
      {{.Version = 1, .IPVersion = 4}, "invalid version `1`", 0},
      {{.Version = 3, .IPVersion = 5}, "invalid version `5`", 0},
  };
  for (const Case& c : cases) {
    auto v = VersionFromHeader(c.header);
    if (c.want_id != 0) {
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->Id, c.want_id);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.want);
    }
  }
}

// Verify reads the header and checks the structure version, then checks that the file size fits
// within the limit set by the runtime pointer width.
TEST(XdbVerify, HeaderAndSizeChecks) {
  XdbTempDir dir;
  const std::string path = dir.File("f.xdb");
  auto verify = [&](const std::vector<uint8_t>& bytes, int64_t resize_to = -1) -> std::string {
    WriteFileBytes(path, bytes);
    if (resize_to >= 0) std::filesystem::resize_file(path, static_cast<uintmax_t>(resize_to));
    auto f = File::Open(path);
    EXPECT_TRUE(f.ok());
    auto r = Verify(*f);
    return r.ok() ? "ok" : r.error().message();
  };
  const std::vector<XdbRange> one = {{"1.0.0.0", "1.0.0.1", "x"}};
  EXPECT_EQ(verify(BuildXdb(4, one)), "ok");
  EXPECT_EQ(verify(BuildXdb(4, one, {.structure_version = 2})), "ok");
  EXPECT_EQ(verify(BuildXdb(4, one, {.structure_version = 4})), "invalid version: 4");
  EXPECT_EQ(verify(std::vector<uint8_t>(100, 0)),
            "loading header: incomplete read: readed bytes should be 256");
  EXPECT_EQ(verify({}), "loading header: EOF");
  // A pointer width of 0 fits only an empty file; 8 or more fits none; 2 bytes fit 65535.
  EXPECT_EQ(verify(BuildXdb(4, one, {.runtime_ptr_bytes = 0})),
            "xdb file exceeds the maximum supported bytes: 0");
  EXPECT_EQ(verify(BuildXdb(4, one, {.runtime_ptr_bytes = 8})),
            "xdb file exceeds the maximum supported bytes: -1");
  EXPECT_EQ(verify(BuildXdb(4, one, {.runtime_ptr_bytes = 2})),
            "xdb file exceeds the maximum supported bytes: 65535");
  // Sparse files: no disk space is used for the hole.
  const int64_t max32 = (int64_t{1} << 32) - 1;
  EXPECT_EQ(verify(BuildXdb(4, one, {.structure_version = 2}), max32), "ok");
  EXPECT_EQ(verify(BuildXdb(4, one, {.structure_version = 2}), max32 + 1),
            "xdb file exceeds the maximum supported bytes: 4294967295");
}

// A 1000-byte prefix holds the whole header, so LoadHeader succeeds. It lacks the 524288 bytes the
// vector index needs, so that load reports an incomplete read. LoadContent accepts the file as it
// is and returns all 1000 bytes.
TEST(XdbLoad, TruncatedFilesGiveIncompleteReads) {
  XdbTempDir dir;
  const std::string path = dir.File("cut.xdb");
  std::vector<uint8_t> bytes = BuildXdb(4, kV4Ranges);
  bytes.resize(1000);
  WriteFileBytes(path, bytes);
  auto f = File::Open(path);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(LoadHeader(*f).ok());
  EXPECT_EQ(LoadVectorIndex(*f).error().message(),
            "incomplete read: readed bytes should be 524288");
  EXPECT_EQ((*LoadContent(*f))->size(), 1000u);
  // Opening a missing file reports both the path and the system error.
  EXPECT_EQ(File::Open(dir.File("missing.xdb")).error().message(),
            "open " + dir.File("missing.xdb") + ": no such file or directory");
}

}  // namespace
}  // namespace vorkel::ipgeo
