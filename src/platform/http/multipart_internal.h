// Media types and multipart/form-data bodies; module-private.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace vorkel::platform::http::detail {

struct MediaType {
  std::string type;                           // Lower case, "text/html".
  std::map<std::string, std::string> params;  // Lower-case names, unquoted values.
};

// Parses "type/subtype; name=value; ...". Fails with "mime: no media type" or
// "mime: invalid media parameter".
Result<MediaType> ParseMediaType(std::string_view value);

struct MultipartForm {
  Values values;
  std::map<std::string, std::vector<MultipartFile>> files;
};

// Splits a multipart/form-data body at `boundary`. Parts without a name are skipped; a
// part with a filename is a file. Fails with a "multipart: ..." message when malformed.
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace vorkel::platform::http::detail
