// Internals of the asset URLs, shared with their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::web::detail {

// The relative files, in clean form, that may hold the asset at `path` (query removed),
// mirroring the /static/ and /assets/ mounts; duplicates stay.
std::vector<std::string> assetDiskCandidates(std::string_view path);

// Modification time of the first candidate that is a file, else 0.
int64_t assetFileModTime(std::string_view path);

// Makes AssetURL look at the disk again on every thread's next call. Tests only.
void ForgetAssetVersionsForTest();

}  // namespace vorkel::web::detail
