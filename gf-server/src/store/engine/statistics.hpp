#pragma once
// The planner statistics (ANALYZE) rebuilt beside the writer once a run that
// wrote many items goes quiet: a catalog that grew from a few hundred items
// to many thousands keeps plans made for the few hundred otherwise. The
// rebuild gives way the moment a writer asks, and the readers plan with the
// new statistics once they see a new epoch.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace gf::store::engine {

class Statistics {
public:
    // Around each `Catalog::write`: a rebuild gives way to a waiting writer.
    void write_started() { pending_writes_.fetch_add(1); }
    void write_ended();

    // On the maintenance connection, when due; quick when not.
    void refresh(SQLite::Database& maintenance);

    // Rebuilds since the catalog was opened.
    std::uint64_t epoch() const { return epoch_.load(); }

private:
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<int> pending_writes_{0};
    std::atomic<std::uint64_t> writes_since_{0};
    std::atomic<std::int64_t> last_write_ms_{0};
};

// The statistics are looked at again after this many writes, once the
// writers have been quiet this long (a run has ended or paused).
inline constexpr std::uint64_t writes_before_statistics = 1000;
inline constexpr std::chrono::milliseconds quiet_before_statistics{1000};

}  // namespace gf::store::engine
