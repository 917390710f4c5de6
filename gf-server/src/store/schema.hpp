#pragma once
#include <SQLiteCpp/Database.h>

namespace gf::store {

// Runs the schema batch and adds the score-cache columns that catalogs made
// before them lack. Idempotent; throws SQLite::Exception on failure.
void apply_schema(SQLite::Database& db);

// Rebuilds the query planner's statistics when they are missing or stale.
void refresh_planner_statistics(SQLite::Database& db);

}  // namespace gf::store
