/*
 * Looks each trigger name up in sqlite_master, where one missing name is enough for false, and
 * drops triggers by name.
 */
#include "store/schema_triggers.hpp"

#include <SQLiteCpp/Statement.h>

#include <string>

namespace gf::store {

bool triggers_present(SQLite::Database& db, std::span<const char* const> names) {
    SQLite::Statement trigger(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    for (const char* name : names) {
        trigger.reset();
        trigger.bind(1, name);
        if (!trigger.executeStep()) return false;
    }
    return true;
}

// A name cannot be a bound parameter, so it is joined into the SQL as it stands.
void drop_triggers(SQLite::Database& db, std::span<const char* const> names) {
    for (const char* name : names) db.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
}

}  // namespace gf::store
