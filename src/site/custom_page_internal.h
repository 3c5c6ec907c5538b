// Shared between the custom page list and the navigation; for the module and its tests.
#pragma once

#include <mutex>
#include <vector>

#include "site/custom_page.h"

namespace vorkel::site::detail {

// Serialises create, delete and navigation saves for their whole run. Taken before the list
// locks, never while one is held.
std::mutex& SitePagesChangeMu();

// SaveSitePagesNav for a caller that holds the change lock.
// REQUIRES: SitePagesChangeMu() held.
platform::Result<void> SaveSitePagesNavLocked(const std::vector<SitePageNavItem>& items);

// Forgets the loaded navigation. Tests only.
void ResetSitePagesNavForTest();

}  // namespace vorkel::site::detail
