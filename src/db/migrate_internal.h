// Internals of the migration module that its tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace vorkel::db {

// Creates vk_schema_migrations when it is missing.
platform::Result<void> ensureSchemaMigrationsTable(Database& db);

// The statements of a migration text: lines whose trimmed form starts with "--" dropped,
// then cut at every ";" (quotes are not recognised), trimmed, empty ones left out.
std::vector<std::string> SplitMigrationStatements(std::string_view text);

// Runs the statements of `text` in order on one pinned connection of db's pool, stopping
// at the first failure, whose error is returned unchanged. A text without statements does
// nothing; a database without a pool fails with "无底层连接".
platform::Result<void> execSchemaSQL(Database& db, std::string_view text);

}  // namespace vorkel::db
