// The official update hub: which product code the hub client announces and which hub it
// talks to. Set once at start-up by SetOfficialBrand, before requests are served or
// background tasks start; read without a lock afterwards.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::config {

// The official product code: "vorkel" until SetOfficialBrand records another.
std::string OfficialProductCode();
// The official hub's base address: the maker's website until SetOfficialBrand.
std::string OfficialHubBaseURL();

// Records the product code (trimmed, lower-cased; an empty code keeps the previous one) and
// chooses the hub for it and the brand website: the publisher's site for a "zu…" code or a
// website on the publisher's host, otherwise the maker's site.
void SetOfficialBrand(std::string_view product_code, std::string_view brand_url);

// The hub override of the build settings when not empty, unchanged; otherwise
// OfficialHubBaseURL() without trailing "/".
std::string OfficialHubPublicURL();

// Puts both values back to their initial state. Tests only.
void ResetOfficialBrandForTest();

}  // namespace vorkel::config
