#include "store/engine/log_keeper.hpp"

#include "gf/log/log.hpp"
#include "store/catalog.hpp"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace gf::store::engine {
namespace {

// How long a copy holding the writer waits for the reads still on the log.
// Ours take milliseconds; a longer one (another program's) leaves the log
// to the next try.
constexpr std::chrono::milliseconds reads_wait{20};
// How long a start-over waits, the writer going on, for the library's long
// reads under way (a page deep in the listing takes tens of milliseconds).
constexpr std::chrono::milliseconds long_reads_drain{150};

}  // namespace

LogKeeper::LogKeeper(Catalog& catalog, SQLite::Database maintenance, const std::string& name)
    : catalog_(catalog),
      log_path_(name.empty() ? std::string() : name + "-wal"),
      maintenance_(std::move(maintenance)),
      writeback_(log_path_) {
    maintenance_.exec("PRAGMA wal_autocheckpoint=0");
    thread_ = std::thread([this] { maintain(); });
}

LogKeeper::~LogKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void LogKeeper::catch_up(const std::atomic<bool>& stop_waiting) {
    // The passes beside the writer fell far behind (slow file syncs): the
    // writers wait for the copy rather than grow the log on. Below twice the
    // bound the passes are left to finish: a copy here meanwhile only took
    // the copy lock from them, cut their passes short and held the writer
    // for the rest. A pass of the maintenance thread holding the copy
    // answers busy at once; waiting only then for that pass to end keeps
    // the log bounded when its syncs are slow (a busy disk).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!checkpoint_now() && far_behind() && !stop_waiting && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int LogKeeper::on_wal_commit(void* self, sqlite3*, const char*, int frames) {
    // SQLite's own automatic checkpoint would run inside the commit, every
    // 1000 frames; ours runs beside the writer and less often, so a page that
    // many commits rewrote is copied (and synced) once.
    auto* catalog = static_cast<LogKeeper*>(self);
    catalog->log_frames_ = frames;
    catalog->writeback_.committed(frames);
    // The copy starts at half the log's bound: each copy begins with a sync
    // of the log, so commits never wait longer for one than when the copy
    // held the writer at the full bound.
    if (frames >= checkpoint_frames / 2) {
        {
            std::lock_guard lock(catalog->mutex_);
            if (catalog->checkpoint_due_) return SQLITE_OK;
            catalog->checkpoint_due_ = true;
        }
        catalog->cv_.notify_one();
    }
    return SQLITE_OK;
}

void LogKeeper::maintain() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait_for(lock, quiet_before_statistics / 4, [&] { return stopping_ || checkpoint_due_; });
        if (stopping_) return;
        // A copy that a reader held back (another program's open read) is
        // tried again about once a second, so it resumes the moment that
        // read ends even when nothing more is written.
        if (!checkpoint_due_ && held_back_ && ++held_back_ticks_ >= 4) {
            held_back_ticks_ = 0;
            checkpoint_due_ = true;
        }
        if (!checkpoint_due_) {
            lock.unlock();
            catalog_.statistics_.refresh(maintenance_);
            lock.lock();
            continue;
        }
        lock.unlock();
        // The bulk of the copy and its two file syncs (a few milliseconds
        // each) on this connection while the writer goes on committing,
        // pass after pass while the writer commits faster than a pass
        // copies, so the last one, which holds the writer, finds little left.
        // What is left is counted against the log as the writer's latest
        // commit left it, not as the pass found it: a pass that took all it
        // found still leaves what was committed during its own syncs, a few
        // thousand frames, and copying those held the writer for tens of
        // milliseconds. Passes stop once what is left no longer shrinks
        // much: each costs its file syncs whatever it copies. PASSIVE never
        // waits for a reader; what a reader still holds is copied later.
        int left = checkpoint_frames;
        for (int pass = 0; pass < 8 && !catalog_.identity_.damage(); ++pass) {
            int log = 0;
            int done = 0;
            if (sqlite3_wal_checkpoint_v2(maintenance_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) !=
                SQLITE_OK)
                break;
            const int now_left = log_frames_ - done;
            if (now_left < checkpoint_frames / 64 || 4 * now_left > 3 * left) break;
            left = now_left;
        }
        checkpoint_now();
        lock.lock();
        checkpoint_due_ = false;
    }
}

bool LogKeeper::checkpoint_now() {
    // The frames committed during the pass beside the writer, copied with the
    // writer held so that no frame is added meanwhile, and the log started
    // over. A pass only ever beside a stream of commits never catches up, so
    // the log only grew, and every commit asked for another pass with its
    // two file syncs. RESTART waits for the reads on older frames, then for
    // those still on the log: left to the next commit, the log starts over
    // only if no read is on it, and with the library read back to back one
    // always was, so it grew until every batch of writers waited for a copy.
    // Reads that begin once all is copied read the database file and hold
    // nothing up, so the wait is for the reads under way, woken as each ends.
    // The library's long reads still on the log end first, with the writer
    // going on meanwhile; new ones wait at the door until the log has
    // started over, so the copy holding the writer waits only for short
    // reads. One that outlasts the drain is waited for as any other.
    // Files that are no longer the catalog's own are not copied into.
    if (catalog_.identity_.damage()) return true;
    auto& readers = catalog_.readers_;
    readers.close_door_and_drain(long_reads_drain);
    struct Reopen {
        ReaderPool& r;
        ~Reopen() { r.open_door(); }
    } reopen{readers};
    auto guard = lock_catalog(catalog_);
    auto& writer = catalog_.group_;
    int log = -1;
    int done = -1;
    writer.wait_for_reads_until(std::chrono::steady_clock::now() + reads_wait);
    const int rc = sqlite3_wal_checkpoint_v2(guard.db().getHandle(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &done);
    writer.wait_for_reads_until({});
    // Busy with counts: a read outlasted the wait; what it allowed was copied.
    const bool outlasted = rc == SQLITE_BUSY && log >= 0;
    if (rc != SQLITE_OK && !outlasted) {
        // A failed copy sets both counts to -1: the log is not empty. Busy
        // is the pass beside the writer holding the copy; anything else (an
        // I/O error) leaves the log growing, which must not go unseen.
        if (rc != SQLITE_BUSY)
            log::warn("Gleanfold::store", "catalog log not copied into the database",
                      {{"error", std::string(sqlite3_errstr(rc))}});
        held_back_ = true;
        return rc != SQLITE_BUSY;
    }
    const bool copied = rc == SQLITE_OK;
    // Counted again from the next commit, which starts the log over.
    if (log == done) log_frames_ = 0;
    // A log that grew past its bound behind another program's read is cut
    // only by the commit that starts it over: with nothing more written it
    // kept its hundreds of megabytes. Cut at once, without waiting for a
    // reader: one still on the log leaves it to the next try.
    bool oversized = copied && log_bytes() > log_limit_bytes;
    if (oversized) {
        writer.no_busy_wait(true);
        sqlite3_wal_checkpoint_v2(guard.db().getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        writer.no_busy_wait(false);
        oversized = log_bytes() > log_limit_bytes;
    }
    held_back_ = !copied || oversized;
    return true;
}

std::uintmax_t LogKeeper::log_bytes() const {
    if (log_path_.empty()) return 0;
    std::error_code ec;
    const auto n = std::filesystem::file_size(log_path_, ec);
    return ec ? 0 : n;
}

}  // namespace gf::store::engine
