// Steps of the IP location lookup and labels, for ipgeo.cpp and its tests only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ipgeo/ipgeo.h"

namespace vorkel::ipgeo {

// The configured path, trimmed (the default when blank), joined to `root` unless absolute
// or `root` is empty, and lexically cleaned.
std::string resolveIPGeoXdbPath(std::string_view root, std::string_view configured,
                                std::string_view default_path);
// Trims, and strips brackets (and what follows the last "]") from "[v6]:port".
std::string normalizeLookupIP(std::string_view ip);
// The fixed record of a loopback or private address, and whether the address is one.
std::pair<IPGeoInfo, bool> geoForSpecialIP(std::string_view ip);
// Trimmed; exactly "0" becomes empty.
std::string cleanGeoField(std::string_view field);
bool preferEnglishGeo(std::string_view locale);
std::string formatGeoLabelZH(std::string_view country, std::string_view province,
                             std::string_view city, std::string_view isp,
                             std::string_view country_code);
std::string formatGeoLabelEN(std::string_view country, std::string_view province,
                             std::string_view city, std::string_view isp,
                             std::string_view country_code);
std::string englishCountryName(std::string_view country, std::string_view country_code);
std::string englishPlaceName(std::string_view name);
// Both trimmed, compared ignoring ASCII case.
bool geoLabelEqualFold(std::string_view a, std::string_view b);

// Upper-case ISO code -> English short name; Chinese place name -> English name.
const std::unordered_map<std::string, std::string>& countryNamesEN();
const std::unordered_map<std::string, std::string>& placeNamesEN();

}  // namespace vorkel::ipgeo
