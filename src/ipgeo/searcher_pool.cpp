/*
 * Builds and runs the IPv4/IPv6 reader pair. newConfig opens and verifies an xdb file, checks that
 * its IP version matches the family, and loads the part the cache policy keeps. NewIp2Region then
 * gives each family either one in-memory searcher (policy 2) or a pool of searchers built by
 * NewSearcherPool. A search picks the family by address byte length and uses the in-memory
 * searcher directly or borrows one from the pool. Closing sets the pool's flag under its mutex;
 * from then on borrows get null, returns close their searcher, and CloseTimeout closes idle ones
 * until none remain or it times out.
 */
#include "ipgeo/searcher_pool.h"

#include <optional>
#include <utility>

namespace vorkel::ipgeo {

using platform::Errorf;
using platform::Wrap;

namespace {

Result<Config> newConfig(int cache_policy, const ipgeo::Version& version, const std::string& path,
                         int searchers) {
  if (searchers <= 0) return Errorf("searchers=%d, > 0 expected", searchers);
  // Only for the checks and the caches; each searcher opens a handle of its own, and this
  // one closes when `file` goes out of scope, whatever the outcome.
  auto file = ipgeo::File::Open(path);
  if (!file) return file.error();
  if (auto r = ipgeo::Verify(*file); !r) return r.error();
  auto header = ipgeo::LoadHeader(*file);
  if (!header) return header.error();
  auto file_version = ipgeo::VersionFromHeader(*header);
  if (!file_version) return file_version.error();
  // Compared by id, so a v6 file passed to NewV4Config fails here, after the file checks.
  if (file_version->Id != version.Id) {
    return Errorf("ip verison not match: xdb file %s with ip version=%s, as %s expected", path,
                  file_version->Name, version.Name);
  }
  Config config;
  config.cachePolicy = cache_policy;
  config.ipVersion = version;
  config.xdbPath = path;
  config.header = *header;
  config.searchers = searchers;
  // Any policy other than 1 or 2 caches nothing, like policy 0.
  if (cache_policy == 1) {
    auto v = ipgeo::LoadVectorIndex(*file);
    if (!v) return v.error();
    config.vIndex = std::move(*v);
  } else if (cache_policy == 2) {
    auto c = ipgeo::LoadContent(*file);
    if (!c) return c.error();
    config.cBuffer = std::move(*c);
  }
  return config;
}

// Searches with a borrowed searcher and hands it back on every way out.
Result<std::string> SearchPool(SearcherPool& pool, std::span<const uint8_t> ip) {
  std::unique_ptr<ipgeo::Searcher> searcher = pool.BorrowSearcher();
  // Null only when the pool is closing; that gives empty text rather than an error.
  if (!searcher) return std::string();
  auto result = searcher->Search(ip);
  // Handed back before the result is returned, whether or not Search failed.
  pool.ReturnSearcher(std::move(searcher));
  return result;
}

}  // namespace

Result<Config> NewV4Config(int cache_policy, const std::string& path, int searchers) {
  return newConfig(cache_policy, ipgeo::IPv4, path, searchers);
}

Result<Config> NewV6Config(int cache_policy, const std::string& path, int searchers) {
  return newConfig(cache_policy, ipgeo::IPv6, path, searchers);
}

SearcherPool::SearcherPool(Config config) : config_(std::move(config)) {}

std::unique_ptr<ipgeo::Searcher> SearcherPool::BorrowSearcher() {
  std::unique_lock lock(mu_);
  // With 20 searchers, the 21st concurrent borrower waits here until a return notifies; the
  // predicate also guards against spurious wake-ups.
  cv_.wait(lock, [&] { return closing_ || !pool_.empty(); });
  if (closing_) return nullptr;
  std::unique_ptr<ipgeo::Searcher> s = std::move(pool_.front());
  pool_.pop_front();
  // Counted under the lock so CloseTimeout cannot see an empty queue and zero loans while this
  // searcher is out.
  ++loanCount_;
  return s;
}

void SearcherPool::ReturnSearcher(std::unique_ptr<ipgeo::Searcher> searcher) {
  {
    std::scoped_lock lock(mu_);
    // Closed before the loan ends, so a finished close leaves no handle open.
    if (closing_) {
      searcher.reset();
    } else {
      pool_.push_back(std::move(searcher));
    }
    // Decremented in both branches, so a close waiting for loanCount_ == 0 ends once the last loan
    // returns.
    --loanCount_;
  }
  // A close in progress waits for the loan count to reach 0; a borrower for an idle one.
  cv_.notify_all();
}

int32_t SearcherPool::LoanCount() const {
  std::scoped_lock lock(mu_);
  return loanCount_;
}

void SearcherPool::CloseTimeout(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  closing_ = true;
  // Wakes blocked borrowers so they return null instead of waiting for searchers that will no
  // longer be lent.
  cv_.notify_all();
  while (!pool_.empty() || loanCount_ != 0) {
    // Each round waits afresh: the timer only runs out when nothing came back for a whole
    // period. A return while closing closes its searcher itself and wakes us here.
    const bool woke =
        cv_.wait_for(lock, timeout, [&] { return !pool_.empty() || loanCount_ == 0; });
    // A timeout leaves loans outstanding; ReturnSearcher closes each as it comes back.
    if (!woke) break;
    // Woken with an empty queue means loanCount_ reached 0, which the loop test then ends.
    if (pool_.empty()) continue;
    std::unique_ptr<ipgeo::Searcher> idle = std::move(pool_.front());
    pool_.pop_front();
    // Unlocked while the handle closes, so returns and failing borrows are not held up behind it.
    lock.unlock();
    idle->Close();
    idle.reset();
    lock.lock();
  }
}

Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config) {
  // Checked again because a Config can be built without newConfig.
  if (config.searchers <= 0) return Error("config.searchers must > 0");
  auto pool = std::unique_ptr<SearcherPool>(new SearcherPool(config));
  // Counted from 1 so the error names the ordinal of the searcher that failed.
  for (int i = 1; i <= config.searchers; ++i) {
    auto s = ipgeo::NewSearcher(config.ipVersion, config.xdbPath, config.vIndex, config.cBuffer);
    if (!s) {
      // Dropping `pool` closes the searchers made so far.
      return Wrap("failed to create the %dth searcher: %w", i, s.error());
    }
    pool->pool_.push_back(std::move(*s));
  }
  return pool;
}

Result<std::unique_ptr<Ip2Region>> NewIp2Region(const Config* v4, const Config* v6) {
  auto r = std::unique_ptr<Ip2Region>(new Ip2Region());
  if (v4 != nullptr) {
    // Policy 2 gets one searcher over the loaded content, used directly by every lookup;
    // CloseTimeout does not touch it.
    if (v4->cachePolicy == 2) {
      auto s = ipgeo::NewWithBuffer(v4->ipVersion, v4->cBuffer);
      if (!s) return Wrap("failed to create v4 in-memory searcher: %w", s.error());
      r->v4InMemSearcher = std::move(*s);
    } else {
      auto p = NewSearcherPool(*v4);
      if (!p) return Wrap("failed to create v4 searcher pool: %w", p.error());
      r->v4Pool = std::move(*p);
    }
  }
  if (v6 != nullptr) {
    // On failure `r` is dropped, which closes the IPv4 searchers already made.
    if (v6->cachePolicy == 2) {
      auto s = ipgeo::NewWithBuffer(v6->ipVersion, v6->cBuffer);
      if (!s) return Wrap("failed to create v6 in-memory searcher: %w", s.error());
      r->v6InMemSearcher = std::move(*s);
    } else {
      auto p = NewSearcherPool(*v6);
      if (!p) return Wrap("failed to create v6 in-memeory searcher pool: %w", p.error());
      r->v6Pool = std::move(*p);
    }
  }
  return r;
}

Result<std::unique_ptr<Ip2Region>> NewIp2RegionWithPath(const std::string& v4_path,
                                                        const std::string& v6_path) {
  std::optional<Config> v4;
  std::optional<Config> v6;
  if (!v4_path.empty()) {
    auto c = NewV4Config(1, v4_path, 20);
    if (!c) return Wrap("failed to create v4 config: %w", c.error());
    v4 = std::move(*c);
  }
  if (!v6_path.empty()) {
    auto c = NewV6Config(1, v6_path, 20);
    if (!c) return Wrap("failed to create v6 config: %w", c.error());
    v6 = std::move(*c);
  }
  // A family with an empty path gets a null config; with both empty, every search gives empty
  // text.
  return NewIp2Region(v4 ? &*v4 : nullptr, v6 ? &*v6 : nullptr);
}

Result<std::string> Ip2Region::Search(std::string_view ip) {
  auto bytes = ipgeo::ParseIP(ip);
  if (!bytes) return Wrap("parse ip %s: %w", ip, bytes.error());
  return Search(std::span<const uint8_t>(*bytes));
}

Result<std::string> Ip2Region::Search(std::span<const uint8_t> ip) {
  ipgeo::Searcher* in_mem;
  SearcherPool* pool;
  // ParseIP returns IPv4-mapped IPv6 as 4 bytes, so such addresses search the IPv4 database.
  if (ip.size() == 4) {
    in_mem = v4InMemSearcher.get();
    pool = v4Pool.get();
  } else if (ip.size() == 16) {
    in_mem = v6InMemSearcher.get();
    pool = v6Pool.get();
  } else {
    return Errorf("invalid byte ip address with len=%d", ip.size());
  }
  if (in_mem != nullptr) return in_mem->Search(ip);
  // No database for this family: empty text, which LookupIPGeo turns into the empty record.
  if (pool == nullptr) return std::string();
  return SearchPool(*pool, ip);
}

void Ip2Region::CloseTimeout(std::chrono::nanoseconds timeout) {
  if (v4Pool) v4Pool->CloseTimeout(timeout);
  // Runs after the IPv4 close returns, so the total wait can reach twice `timeout`.
  if (v6Pool) v6Pool->CloseTimeout(timeout);
}

}  // namespace vorkel::ipgeo
