// The IPv4 and IPv6 reader pair over xdb files: per family either one in-memory searcher
// or a pool of searchers with their own file handles, so lookups from many tasks run side
// by side, and a close that a hot reload uses to retire the old reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "ipgeo/xdb.h"
#include "platform/base/error.h"

namespace vorkel::ipgeo {

using platform::Error;
using platform::Result;

// What one family's searchers share. `cachePolicy`: 0 nothing cached (every search reads
// its vector-index cell from the file), 1 vector index loaded, 2 whole file loaded.
struct Config {
  int cachePolicy = 0;
  ipgeo::Version ipVersion;
  std::string xdbPath;
  ipgeo::Header header;
  ipgeo::Bytes vIndex;   // policy 1
  ipgeo::Bytes cBuffer;  // policy 2
  int searchers = 0;
};

// Opens and checks the file at `path` (closed again before returning) and loads what the
// policy caches. Fails with the file's own error, "searchers=%d, > 0 expected", or
// "ip verison not match: xdb file %s with ip version=%s, as %s expected".
Result<Config> NewV4Config(int cache_policy, const std::string& path, int searchers);
Result<Config> NewV6Config(int cache_policy, const std::string& path, int searchers);

// Lends searchers of one file to one task at a time. Thread-safe. The queue, the closing
// flag and the loan count share one mutex, so a close cannot finish while a return is
// putting a searcher back.
class SearcherPool {
 public:
  explicit SearcherPool(Config config);
  SearcherPool(const SearcherPool&) = delete;
  SearcherPool& operator=(const SearcherPool&) = delete;

  // Waits for an idle searcher; null at once (or on wake-up) when the pool is closing.
  std::unique_ptr<ipgeo::Searcher> BorrowSearcher();
  // Puts a borrowed searcher back, or closes it when the pool is closing.
  void ReturnSearcher(std::unique_ptr<ipgeo::Searcher> searcher);
  int32_t LoanCount() const;
  // Stops lending and closes idle searchers as they come in. Returns when none is idle and
  // none is on loan, or when `timeout` passes without one coming back; searchers still on
  // loan then are closed on their return.
  void CloseTimeout(std::chrono::nanoseconds timeout);

 private:
  friend Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config);

  const Config config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::unique_ptr<ipgeo::Searcher>> pool_;
  bool closing_ = false;
  int32_t loanCount_ = 0;
};

// Makes `config.searchers` searchers. Fails with "config.searchers must > 0" or
// "failed to create the %dth searcher: %w" (the ones made are closed).
Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config);

// Both families. Thread-safe: any number of tasks may search at once, also while a close
// runs (those finish on their borrowed searcher or get empty text).
class Ip2Region {
 public:
  Ip2Region() = default;
  Ip2Region(const Ip2Region&) = delete;
  Ip2Region& operator=(const Ip2Region&) = delete;

  // The region text, empty for a family without a database or a closed pool. Errors:
  // "parse ip %s: %w", "invalid byte ip address with len=%d", or the searcher's.
  Result<std::string> Search(std::string_view ip);
  Result<std::string> Search(std::span<const uint8_t> ip);

  // Closes the IPv4 pool, then the IPv6 pool, each with `timeout`.
  void CloseTimeout(std::chrono::nanoseconds timeout);
  void Close() { CloseTimeout(std::chrono::seconds(10)); }

 private:
  friend Result<std::unique_ptr<Ip2Region>> NewIp2Region(const Config* v4, const Config* v6);

  // Each family has at most one of the two; neither means no database.
  std::unique_ptr<SearcherPool> v4Pool;
  std::unique_ptr<ipgeo::Searcher> v4InMemSearcher;
  std::unique_ptr<SearcherPool> v6Pool;
  std::unique_ptr<ipgeo::Searcher> v6InMemSearcher;
};

// A null configuration means no database for that family.
Result<std::unique_ptr<Ip2Region>> NewIp2Region(const Config* v4, const Config* v6);
// Cache policy 1 and 20 searchers per family; an empty path means no database. Fails with
// "failed to create v4 config: %w" or "failed to create v6 config: %w".
Result<std::unique_ptr<Ip2Region>> NewIp2RegionWithPath(const std::string& v4_path,
                                                        const std::string& v6_path);

}  // namespace vorkel::ipgeo
