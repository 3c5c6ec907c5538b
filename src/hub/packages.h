// The packages the hub names for the two download jobs: the software package of the update
// offer and the IP database of one kind, each decoded, checked against this product and
// vetted by the download-address rule before a job may fetch it. No state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::hub {

// A checked software package.
struct hubOTAPackage {
  std::string URL;
  std::string Filename;  // base name, a package name of this product
  std::string SHA256;    // lower case, 64 characters
  int64_t Size = 0;
  std::string Edition;  // "" or "free" in any case
  std::string Product;  // "" or the product code in any case
};

// An IP database entry of the hub.
struct hubIpgeoPackage {
  std::string kind;  // "v4" or "v6"
  std::string release_date;
  int64_t published_at = 0;
  std::string filename;
  std::string package_url;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string title;
};

// A member as text: a string unchanged, its JSON text for other values, "" when missing or
// null (or `object` is no object).
std::string jsonStringField(const platform::json::Value* object, std::string_view key);
// A number member truncated toward zero; 0 for other types, missing members, and numbers
// outside the 64-bit range.
int64_t jsonInt64Field(const platform::json::Value* object, std::string_view key);

// The base name of the URL's path; "" when it does not parse or the name is empty or ".".
std::string defaultOTAFilenameFromURL(std::string_view url);

// The software package of the hub's update offer, or the error to show the administrator.
// `debug` logs the URL.
platform::Result<hubOTAPackage> fetchHubOTAPackage(bool debug);

// The IP database of `kind` ("v4" or "v6"); none without error when the hub has none.
platform::Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(std::string_view kind);

// Caps of the two lookups' bodies.
inline constexpr size_t kOTAOfferBodyCap = 4u << 20;
inline constexpr size_t kIpgeoBodyCap = 256u << 10;

namespace detail {
// The checks of the lookups on a received body (status 200), for tests.
platform::Result<hubOTAPackage> DecodeOTAOffer(std::string_view body);
platform::Result<std::optional<hubIpgeoPackage>> DecodeIpgeoEntry(std::string_view body,
                                                                  std::string_view kind);
}  // namespace detail

}  // namespace vorkel::hub
