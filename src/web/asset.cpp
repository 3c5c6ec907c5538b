#include "web/asset.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "config/product.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "web/asset_internal.h"

namespace vorkel::web {

namespace detail {

std::vector<std::string> assetDiskCandidates(std::string_view path) {
  std::string_view p = platform::TrimSpace(path);
  if (size_t q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
  std::vector<std::string> out;
  if (p.empty()) return out;
  auto add = [&out](const std::string& candidate) {
    if (!candidate.empty()) out.push_back(platform::fs::Clean(candidate));
  };
  std::string s(p);
  if (platform::HasPrefix(s, "/")) {
    add("." + s);
  } else {
    add(s);
    add("./" + s);
  }
  if (platform::HasPrefix(s, "/assets/")) {
    add(platform::fs::Join("template/default/assets", s.substr(8)));
  }
  if (platform::HasPrefix(s, "assets/")) add(platform::fs::Join("template/default", s));
  if (platform::HasPrefix(s, "template/")) add("./" + s);
  return out;
}

int64_t assetFileModTime(std::string_view path) {
  // Every page asks this of each asset it links: one stat per candidate, no error text.
  for (const std::string& candidate : assetDiskCandidates(path)) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
  }
  return 0;
}

namespace {
std::atomic<uint64_t> g_asset_epoch{0};
}  // namespace

void ForgetAssetVersionsForTest() { g_asset_epoch.fetch_add(1); }

}  // namespace detail

namespace {

std::string BuildAssetURL(const std::string& p) {
  std::string version;
  if (int64_t t = detail::assetFileModTime(p); t > 0) {
    version = std::to_string(t);
  } else {
    version = config::GetBuildSettings().BuildVersion;
    if (version.empty()) version = '1';
  }
  return p + (platform::Contains(p, "?") ? "&" : "?") + "v=" + version;
}

}  // namespace

std::string AssetURL(std::string_view path) {
  std::string p(platform::TrimSpace(path));
  if (p.empty()) return "";
  // Every page links the same few assets: each thread keeps their URLs and looks at the
  // files again once a second, so an edited asset still gets a new version soon.
  constexpr auto kRecheck = std::chrono::seconds(1);
  constexpr size_t kMaxEntries = 256;
  struct Entry {
    std::string url;
    uint64_t build = 0;  // BuildSettingsGeneration when the URL was made
    std::chrono::steady_clock::time_point at;
  };
  thread_local std::unordered_map<std::string, Entry> cache;
  thread_local uint64_t epoch = 0;
  const uint64_t current = detail::g_asset_epoch.load(std::memory_order_relaxed);
  if (epoch != current) {
    cache.clear();
    epoch = current;
  }
  const auto now = std::chrono::steady_clock::now();
  const uint64_t build = config::BuildSettingsGeneration();
  auto it = cache.find(p);
  if (it != cache.end() && now - it->second.at < kRecheck && it->second.build == build) {
    return it->second.url;
  }
  if (it == cache.end() && cache.size() >= kMaxEntries) cache.clear();
  std::string url = BuildAssetURL(p);
  cache.insert_or_assign(p, Entry{url, build, now});
  return url;
}

}  // namespace vorkel::web
