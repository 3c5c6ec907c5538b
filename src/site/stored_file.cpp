/*
 * Saves a site file by atomic replacement, first copying any existing content that the caller's
 * `readable` check rejects to "<path>.bad", so that content survives the overwrite; a failure to
 * read or copy the old file stops before anything is written.
 */
#include "site/stored_file.h"

#include "platform/base/log.h"
#include "platform/fs/fs.h"

namespace vorkel::site {

platform::Result<void> ReplaceStoredFile(const std::string& path, std::string_view data,
                                         const std::function<bool(std::string_view)>& readable) {
  if (platform::fs::Exists(path)) {
    auto old = platform::fs::ReadFile(path);
    if (!old) return platform::Wrap("keep %s: %w", path, old.error());
    if (!readable(*old)) {
      const std::string bad = path + ".bad";
      if (auto r = platform::fs::WriteFileAtomic(bad, *old, 0644); !r) {
        return platform::Wrap("keep %s: %w", path, r.error());
      }
      platform::Logf("[site] %s does not parse; kept it as %s before saving", path, bad);
    }
  }
  return platform::fs::WriteFileAtomic(path, data, 0644);
}

}  // namespace vorkel::site
