// IP location: one process-wide xdb reader pair (reloadable while running), lookups that
// give a five-field location, and short Chinese or English labels for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::ipgeo {

// A location; all fields empty means none is known.
struct IPGeoInfo {
  std::string Country;
  std::string Province;
  std::string City;
  std::string ISP;
  std::string CountryCode;  // ISO 3166-1 alpha-2, or "LOCAL" / "PRIVATE" for special addresses

  bool operator==(const IPGeoInfo&) const = default;
};

// Loads the IPv4 and IPv6 databases and makes them the reader in use, closing the old one
// (up to 10 seconds per family while lookups finish). `root` "" means the working directory;
// a blank path means its default under data/ip2region/. A missing file only disables its
// family (logged); neither file present removes the reader in use. A file that exists but
// cannot be loaded fails with "failed to create v4 config: %w" or "failed to create v6
// config: %w", and the reader in use stays. Thread-safe.
platform::Result<void> InitIPGeo(const std::string& root, const std::string& v4_path,
                                 const std::string& v6_path);

// The location of an address (brackets and a port around IPv6 are allowed; loopback and
// private addresses get fixed records). Never fails: the empty record instead. Thread-safe.
IPGeoInfo LookupIPGeo(std::string_view ip);

// Splits a database region text "country|province|city|ISP|code"; "0" fields are empty.
IPGeoInfo ParseIPRegion(std::string_view region);

// "中国 · 广东省 · 深圳市" or "China · Guangdong · Shenzhen": English for locale "en" and
// "en-*" (any case, "_" allowed), else Chinese. The ISP is never shown.
std::string FormatGeoLabelLang(std::string_view locale, std::string_view country,
                               std::string_view province, std::string_view city,
                               std::string_view isp, std::string_view country_code);

}  // namespace vorkel::ipgeo
