// How the announcement pages show a moment: shared by the admin and the public pages.
#pragma once

#include <cstdint>
#include <string>

namespace vorkel::web {

// "—" for 0 or less, else the moment in the server's local time zone as "2026-11-01 08:05".
std::string formatAnnounceTime(int64_t unix_seconds);

}  // namespace vorkel::web
