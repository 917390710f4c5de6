#pragma once
// The triggers a part of the schema keeps its tables by: whether they are
// all there, and dropping them before that part is made again.
#include <SQLiteCpp/Database.h>

#include <span>

namespace gf::store {

bool triggers_present(SQLite::Database& db, std::span<const char* const> names);
void drop_triggers(SQLite::Database& db, std::span<const char* const> names);

}  // namespace gf::store
