#pragma once
// The write-ahead log's keeper: copies the log back into the database file
// and starts it over, so it stays bounded while a run writes.
//
// SQLite's own automatic checkpoint runs inside the commit that crosses
// 1000 frames, holding every writer for its copy and its two file syncs.
// Here the copy runs on a thread of its own, on the maintenance connection,
// beside the writer: it starts at half the log's bound (some 32 MiB), pass
// after pass while the writer commits faster than a pass copies, and only
// the last copy, of the few frames committed meanwhile, holds the writer and
// starts the log over. A longer log holds more rewrites of the same page,
// each copied back (and synced) once. Writers wait for a copy only at twice
// the bound (slow syncs on a busy disk).
//
// The same thread rebuilds the planner statistics when the writers are quiet.
#include "store/engine/log_writeback.hpp"

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace gf::store {
class Catalog;
}

namespace gf::store::engine {

// The log's bound, in frames (some 64 MiB): its copy back starts at half of
// it, and writers wait for the copy only at twice it. The tag indexes of a
// large catalog span thousands of pages, each item's tags landing on random
// ones.
inline constexpr int checkpoint_frames = 16000;
inline constexpr std::uintmax_t log_limit_bytes = std::uintmax_t{checkpoint_frames} * 4096;

class LogKeeper {
public:
    // `name`: the catalog file (empty: no log of its own to watch). Starts
    // the thread; throws std::system_error when it cannot.
    LogKeeper(Catalog& catalog, SQLite::Database maintenance, const std::string& name);
    ~LogKeeper();
    LogKeeper(const LogKeeper&) = delete;
    LogKeeper& operator=(const LogKeeper&) = delete;

    // The writer connection's WAL hook; `self` is this.
    static int on_wal_commit(void* self, sqlite3* db, const char* name, int frames);

    // After a batch, holding nothing: the passes beside the writer fell far
    // behind, so writers should wait for a copy (`catch_up`).
    bool far_behind() const { return log_frames_ >= 2 * checkpoint_frames; }
    void catch_up(const std::atomic<bool>& stop_waiting);

    // Frames in the log after the latest commit.
    int log_frames() const { return log_frames_.load(); }

private:
    void maintain();
    // The copy holding the writer. False when another pass held the copy,
    // so nothing was copied.
    bool checkpoint_now();
    std::uintmax_t log_bytes() const;  // the log file's size now

    Catalog& catalog_;
    std::string log_path_;  // empty: none
    SQLite::Database maintenance_;
    LogWriteback writeback_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> log_frames_{0};
    bool checkpoint_due_ = false;          // guarded by mutex_
    std::atomic<bool> held_back_{false};   // the last copy left frames behind
    int held_back_ticks_ = 0;              // guarded by mutex_
    bool stopping_ = false;                // guarded by mutex_
    std::thread thread_;
};

}  // namespace gf::store::engine
