// Cache-busting URLs of static assets: the path with a version query taken from the
// asset file's modification time. Thread-safe; the disk is looked at again at most once a
// second per thread and path.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::web {

// The trimmed path followed by "?v=" ("&v=" when it already has a query) and the version:
// the modification time in Unix seconds of the first file found among the places the
// static mounts serve the path from, else the build's version text, else "1". A blank path
// gives "". The path itself is not escaped.
std::string AssetURL(std::string_view path);

}  // namespace vorkel::web
