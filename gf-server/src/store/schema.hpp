#pragma once
#include <SQLiteCpp/Database.h>

namespace gf::store {

// Runs the schema batch and adds the score-cache columns that catalogs made
// before them lack. Idempotent; throws SQLite::Exception on failure.
void apply_schema(SQLite::Database& db);

// Whether the query planner's statistics are missing or stale: an index has
// none, or the catalog has doubled or halved since they were taken.
bool planner_statistics_stale(SQLite::Database& db);
// Rebuilds them when they are.
void refresh_planner_statistics(SQLite::Database& db);

}  // namespace gf::store
