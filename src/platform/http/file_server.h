// Serving files from disk: content type by extension or content, Last-Modified and
// If-Modified-Since / If-Unmodified-Since, single and multiple byte ranges (206, 416),
// HEAD without a body. Directories are never listed or served: they answer 404.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::platform::http {

// A handler serving the files below `root`: the request path, cleaned as a rooted path,
// names the file, so ".." cannot leave the root. Missing entries, directories and
// entries that are not regular files answer 404 "404 page not found"; a permission
// failure 403 "403 Forbidden"; other failures 500.
Handler FileServer(std::string root);

// Serves the single file at `file_path` (a file-system path) with the same rules.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& file_path);

// Removes `prefix` from the request's path and raw path before calling `next`; a request
// whose path does not begin with it answers 404.
Handler StripPrefix(std::string prefix, Handler next);

// The media type for a file name's extension ("text/css; charset=utf-8" for ".css"),
// or "" when unknown.
std::string TypeByExtension(std::string_view name);

}  // namespace vorkel::platform::http
