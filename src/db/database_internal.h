// Pieces of the database module that its tests reach directly.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/database.h"

namespace vorkel::db {

// The start-up schema patches, in their fixed order; the first failing statement's error
// ends them. A database without vk_users is left untouched.
platform::Result<void> applySchemaPatches(Database& db);

// True when `s` holds the word LIMIT in any case, with no letter, digit or "_" next to it.
bool ContainsWordLimit(std::string_view s);

// The leading signed decimal number of `s` after white space; 0 when none or out of range.
int64_t LeadingDecimal(std::string_view s);

}  // namespace vorkel::db
