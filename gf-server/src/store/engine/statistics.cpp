#include "store/engine/statistics.hpp"

#include "store/schema.hpp"

#include <sqlite3.h>

namespace gf::store::engine {
namespace {

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Statistics::write_ended() {
    pending_writes_.fetch_sub(1);
    writes_since_.fetch_add(1);
    last_write_ms_ = steady_ms();
}

void Statistics::refresh(SQLite::Database& maintenance) {
    if (writes_since_ < writes_before_statistics) return;
    if (pending_writes_ > 0 || steady_ms() - last_write_ms_ < quiet_before_statistics.count()) return;
    writes_since_ = 0;
    auto* handle = maintenance.getHandle();
    // Gives up (SQLite undoes the whole rebuild) the moment a writer waits.
    sqlite3_progress_handler(
        handle, 1000, [](void* self) -> int { return static_cast<Statistics*>(self)->pending_writes_ > 0 ? 1 : 0; },
        this);
    bool rebuilt = false;
    try {
        if (planner_statistics_stale(maintenance)) {
            maintenance.exec("ANALYZE");
            rebuilt = true;
        }
    } catch (const SQLite::Exception&) {
        // Interrupted or refused: tried again after the next many writes.
        writes_since_ = writes_before_statistics;
    }
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    // The pages it read are of no further use to this connection.
    sqlite3_db_release_memory(handle);
    if (rebuilt) epoch_.fetch_add(1);
}

}  // namespace gf::store::engine
