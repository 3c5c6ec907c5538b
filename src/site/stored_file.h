// The replace rule of the site content files under cache/ (custom pages, footer navigation,
// embeds, compliance settings, public-page overlays): each save goes through a temporary
// file and a rename, and a file that is there but does not read is kept aside first.
// Thread-safe, no state; callers serialise the saves of one file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::site {

// Replaces `path` with `data` (mode 0644) atomically. When the file there holds bytes that
// `readable` refuses (they load as nothing), they are first written to "<path>.bad",
// replacing an older one, and a line naming it is logged, so the next save never loses what
// was stored. Fails, changing nothing, when the existing file cannot be read or kept.
[[nodiscard]] platform::Result<void> ReplaceStoredFile(
    const std::string& path, std::string_view data,
    const std::function<bool(std::string_view)>& readable);

}  // namespace vorkel::site
