#pragma once
// The reader connections of the library's listings and counts, one per core
// (2 to 8): the five requests of a page load (items, three tag counts,
// statistics) run side by side, and WAL lets each see every committed write
// without waiting for the writer.
//
// Two waits live here because the log keeper needs them:
// - the door of the long reads: a start-over of the log closes it, so new
//   long reads (the library's deep pages) wait a moment while those under
//   way drain, and the copy that holds the writer waits only for short ones;
// - the end of any read, which that copy waits for instead of sleeping.
#include "store/engine/connection.hpp"

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gf::store::engine {

class ReaderPool {
public:
    // `name`: the file, for reopening a reader (empty: never reopened).
    ReaderPool(std::vector<SQLite::Database> readers, std::string name);

    struct Taken {
        std::unique_lock<std::mutex> lock;
        Connection* conn;
    };
    // A free reader, or the first one given back. Its connection is opened
    // afresh first when the planner statistics changed since it was opened
    // (`epoch`), so its statements are planned with them, and only while
    // the file at the path is still the catalog's own.
    Taken take(std::uint64_t epoch);
    // Says whether the file at the path is still the catalog's own. Set once,
    // before the first read.
    void may_open(std::function<bool()> ours) { may_open_ = std::move(ours); }
    // After the guard of a read let its slot go.
    void given_back();

    // The long reads' door.
    void enter_long_read();
    void leave_long_read();
    // Closes the door and waits, up to `limit`, for the long reads under way
    // to end; opening it again is the caller's, whatever came of the wait.
    void close_door_and_drain(std::chrono::milliseconds limit);
    void open_door();

    // For a copy holding the writer: returns once any read ended, or at `until`.
    void wait_for_a_read_to_end(std::chrono::steady_clock::time_point until);

    std::size_t size() const { return slots_.size(); }

private:
    struct Slot {
        explicit Slot(SQLite::Database d) : conn(std::make_unique<Connection>(std::move(d))) {}
        std::mutex mutex;
        std::unique_ptr<Connection> conn;
        std::uint64_t epoch = 0;  // of the statistics its statements were planned with
    };
    Connection& connection_of(Slot& slot, std::uint64_t epoch);
    std::function<bool()> may_open_;

    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<std::size_t> next_{0};
    std::string name_;

    // A slot was given back, for a read waiting for any of them.
    std::mutex slots_mutex_;
    std::condition_variable slots_cv_;
    std::atomic<int> slots_waited_for_{0};

    std::mutex reads_mutex_;
    std::condition_variable reads_cv_;
    std::uint64_t reads_ended_ = 0;         // guarded by reads_mutex_
    std::atomic<int> reads_waited_for_{0};  // copies waiting on reads_cv_
    int door_closed_by_ = 0;                // guarded by reads_mutex_: start-overs under way
    int long_reads_ = 0;                    // guarded by reads_mutex_: under way
};

// Long reads: a thread inside a LongReads scope reads many pages per read.
// Only the outermost read of such a thread waits at the door, or a read
// nested in another would wait for a start-over that waits for it.
bool read_is_long();
void long_read_started();
void long_read_ended();

}  // namespace gf::store::engine
