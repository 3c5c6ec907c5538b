/*
 * Tests the searcher pool and the Ip2Region reader built on it. It covers construction from
 * per-family configs or from paths under each cache policy, and the error text for bad configs and
 * files. Pools lend searchers through BorrowSearcher and take them back through ReturnSearcher.
 * CloseTimeout closes idle searchers at once and waits for loaned ones; afterwards searches return
 * empty text. Each test compares descriptor counts, so failed construction and closing must
 * release every handle.
 */
#include "ipgeo/searcher_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/xdb_builder.h"

namespace vorkel::ipgeo {
namespace {

using test_support::BuildXdb;
using test_support::WriteFileBytes;
using test_support::XdbTempDir;

// The same /proc/self/fd count as elsewhere; only differences between calls are compared.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Ip2RegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored region text is returned exactly as written, so a six-field string is fine here.
    WriteFileBytes(v4_, BuildXdb(4, {{"1.0.0.0", "1.0.0.255", "中国|0|福建省|福州市|电信|CN"},
                                     {"8.8.8.0", "8.8.8.255", "美国|0|0|0|US"}}));
    WriteFileBytes(v6_, BuildXdb(6, {{"2001:db8::", "2001:db8::ffff", "doc|0|0|0|0"}}));
  }

  XdbTempDir dir_;
  const std::string v4_ = dir_.File("ip2region_v4.xdb");
  const std::string v6_ = dir_.File("ip2region_v6.xdb");
};

TEST_F(Ip2RegionTest, SearchesBothFamiliesWithEveryCachePolicy) {
  // Each cache policy must give identical answers. A mapped IPv4 address is searched in the v4
  // database.
  for (int policy : {0, 1, 2}) {
    SCOPED_TRACE(policy);
    // The last argument is the number of searchers, which must be greater than 0.
    auto c4 = NewV4Config(policy, v4_, 3);
    auto c6 = NewV6Config(policy, v6_, 3);
    ASSERT_TRUE(c4.ok() && c6.ok());
    auto r = NewIp2Region(&*c4, &*c6);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*(*r)->Search("1.0.0.9"), "中国|0|福建省|福州市|电信|CN");
    EXPECT_EQ(*(*r)->Search("::ffff:8.8.8.8"), "美国|0|0|0|US");
    EXPECT_EQ(*(*r)->Search("2001:db8::1"), "doc|0|0|0|0");
    // An IPv6 address outside every range is a successful empty result, not an error.
    EXPECT_EQ(*(*r)->Search("2001:db9::1"), "");
    (*r)->Close();
  }
}

TEST_F(Ip2RegionTest, FamilyWithoutDatabaseGivesEmptyText) {
  // An empty v6 path builds a reader with no v6 family. IPv6 searches then succeed with empty text
  // instead of failing.
  auto r = NewIp2RegionWithPath(v4_, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto v6 = (*r)->Search("2001:db8::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, "");
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // A raw address span of 5 bytes is refused, and its length is quoted in the message.
  EXPECT_EQ((*r)->Search(std::span<const uint8_t>(five)).error().message(),
            "invalid byte ip address with len=5");
  EXPECT_EQ((*r)->Search("1.2.3").error().message(), "parse ip 1.2.3: invalid ip address: 1.2.3");
}

// Each bad pair must fail with the failing family named in the message. No descriptor may stay
// open, whether the first or the second family failed.
TEST_F(Ip2RegionTest, ConstructionErrors) {
  const std::string missing = dir_.File("missing.xdb");
  const std::string tiny = dir_.File("tiny.xdb");
  WriteFileBytes(tiny, std::vector<uint8_t>(10, 0));
  struct Case {
    std::string v4, v6, want;
  } cases[] = {
      {v6_, "",
       "failed to create v4 config: ip verison not match: xdb file " + v6_ +
           " with ip version=IPv6, as IPv4 expected"},
      {"", v4_,
       "failed to create v6 config: ip verison not match: xdb file " + v4_ +
           " with ip version=IPv4, as IPv6 expected"},
      {missing, v6_, "failed to create v4 config: open " + missing + ": no such file or directory"},
      {v4_, tiny,
       "failed to create v6 config: loading header: incomplete read: readed bytes should be 256"},
  };
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = NewIp2RegionWithPath(c.v4, c.v6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // A searcher count of 0 is refused by the config builder. A config edited to 0 afterwards is
  // refused again by NewSearcherPool.
  EXPECT_EQ(NewV4Config(1, v4_, 0).error().message(), "searchers=0, > 0 expected");
  Config zero = *NewV4Config(1, v4_, 1);
  zero.searchers = 0;
  EXPECT_EQ(NewSearcherPool(zero).error().message(), "config.searchers must > 0");
}

// Both configs are built while the v6 file exists, so the failure comes only when the v6 pool
// opens its searchers. The unchanged descriptor count shows the v4 pool already built was closed
// too.
TEST_F(Ip2RegionTest, FailedSecondFamilyClosesTheFirst) {
  auto c4 = NewV4Config(1, v4_, 5);
  auto c6 = NewV6Config(1, v6_, 5);
  ASSERT_TRUE(c4.ok() && c6.ok());
  std::filesystem::remove(v6_);  // the searchers open their own handles and fail
  const int before = OpenDescriptors();
  auto r = NewIp2Region(&*c4, &*c6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to create v6 in-memeory searcher pool: failed to create the 1th searcher: "
            "open " +
                v6_ + ": no such file or directory");
  EXPECT_EQ(OpenDescriptors(), before);
}

// Both families with default settings hold 40 descriptors. CloseTimeout releases all of them, and
// later searches return empty text.
TEST_F(Ip2RegionTest, PoolHoldsOneHandlePerSearcherAndCloseReleasesThem) {
  const int before = OpenDescriptors();
  auto r = NewIp2RegionWithPath(v4_, v6_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(OpenDescriptors(), before + 40);
  const auto start = std::chrono::steady_clock::now();
  (*r)->CloseTimeout(std::chrono::seconds(30));
  // All searchers were idle, so nothing is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(*(*r)->Search("1.0.0.1"), "");
}

// With two searchers and one on loan, CloseTimeout on another thread must close the idle one and
// then block until the loan comes back.
TEST_F(Ip2RegionTest, SearcherOnLoanIsClosedOnReturn) {
  auto c = NewV4Config(1, v4_, 2);
  ASSERT_TRUE(c.ok());
  const int before = OpenDescriptors();
  auto pool = NewSearcherPool(*c);
  ASSERT_TRUE(pool.ok());
  SearcherPool& p = **pool;
  auto lent = p.BorrowSearcher();
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(p.LoanCount(), 1);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    p.CloseTimeout(std::chrono::seconds(30));
    closed = true;
  });
  // The idle searcher goes at once; the close then waits for the one on loan.
  while (OpenDescriptors() != before + 1) std::this_thread::yield();
  // Still blocked: the loaned searcher is open, so the closer has not returned.
  EXPECT_FALSE(closed);
  // Once closing has begun, borrowing gives nullptr instead of a searcher.
  EXPECT_EQ(p.BorrowSearcher(), nullptr);
  // A searcher on loan keeps working during the close.
  EXPECT_EQ(*lent->Search(std::string_view("1.0.0.1")), "中国|0|福建省|福州市|电信|CN");
  // Handing it back lets the pool close it, which releases the closer thread.
  p.ReturnSearcher(std::move(lent));
  closer.join();
  EXPECT_EQ(p.LoanCount(), 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

// Thirty-two threads search, the odd ones on v6 and the even ones on v4, before and after the
// reader closes. Each result must be the right text or empty, never an error or another family's
// text.
TEST_F(Ip2RegionTest, ManyThreadsSearchWhileTheReaderCloses) {
  const int before = OpenDescriptors();
  auto made = NewIp2RegionWithPath(v4_, v6_);
  ASSERT_TRUE(made.ok());
  Ip2Region& r = **made;

  std::atomic<bool> stop{false};
  std::atomic<int> hits{0};
  std::atomic<int> empties{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      const bool v6 = t % 2 == 1;
      const char* ip = v6 ? "2001:db8::7" : "8.8.8.8";
      const char* want = v6 ? "doc|0|0|0|0" : "美国|0|0|0|US";
      while (!stop) {
        auto got = r.Search(ip);
        if (!got.ok() || (!got->empty() && *got != want)) {
          ++wrong;
        } else if (got->empty()) {
          ++empties;
        } else {
          ++hits;
        }
      }
    });
  }
  while (hits < 2000) std::this_thread::yield();
  // Closing under load must not make any running search fail.
  r.CloseTimeout(std::chrono::seconds(30));
  // Waiting for 1000 further empty results shows that searches keep returning cleanly from the
  // closed reader.
  const int empties_at_close = empties;
  while (empties < empties_at_close + 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace vorkel::ipgeo
