#pragma once
// The catalog file behind one writer connection and a few reader connections.
// Writes go through `write`, which lets concurrent writers share one commit;
// the listings and counts read on their own connections (WAL lets them see
// every committed write without waiting for the writer), so a long count
// never holds up a running curate job and a burst of writes never holds up
// the library page. A mutex survives an exception thrown while it is held:
// the next holder logs that and goes on, since SQLite itself stays consistent.
#include "store/catalog_error.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gf::store {

class Catalog;

// A statement of a connection's cache, handed out reset with no bindings and
// reset again however its user leaves: a statement left active (one that
// failed with SQLITE_BUSY, say) would make SQLite refuse every later
// SAVEPOINT and COMMIT on the connection.
class CachedStatement {
public:
    explicit CachedStatement(SQLite::Statement& st) : st_(&st) {}
    CachedStatement(CachedStatement&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    SQLite::Statement* operator->() const { return st_; }
    SQLite::Statement& operator*() const { return *st_; }

private:
    SQLite::Statement* st_;
};

// One connection and its prepared statements.
struct Connection {
    explicit Connection(SQLite::Database d) : db(std::move(d)) {}
    SQLite::Database db;
    std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> cache;

    CachedStatement cached(const std::string& sql);

    // Results that depend on nothing but the committed catalog (a listing's
    // total, the tag counts): counting them walks the whole catalog, while
    // paging through one listing or reloading the library asks the same
    // again and again. Kept until anything is committed, by any connection.
    struct Results {
        std::int64_t version = -1;
        std::map<std::string, std::int64_t, std::less<>> totals;
        std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>, std::less<>> tag_counts;
    };
    // The kept results, emptied first when something was committed since
    // they were taken. Call it inside the read transaction that will read
    // what is stored: it then describes the same moment.
    Results& current_results();

private:
    Results results_;
};

// Exclusive use of the writer connection until destroyed. Unwinding through a
// guard marks the catalog poisoned.
class CatalogGuard {
public:
    CatalogGuard(CatalogGuard&&) = delete;
    ~CatalogGuard();

    SQLite::Database& db();
    Connection& connection();
    CachedStatement cached(const std::string& sql) { return connection().cached(sql); }

private:
    friend CatalogGuard lock_catalog(Catalog& catalog);
    explicit CatalogGuard(Catalog& catalog);

    Catalog& catalog_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
};

// While it lives, the reads of its thread are the library's own: many pages
// each. The log's start-over holds new ones at the door and waits for those
// under way before it holds the writer, so no write waits out a long read.
class LongReads {
public:
    LongReads();
    ~LongReads();
    LongReads(const LongReads&) = delete;
    LongReads& operator=(const LongReads&) = delete;

private:
    bool outer_;
};

// Exclusive use of one reader connection until destroyed. Its connection
// refuses writes.
class ReadGuard {
public:
    ReadGuard(ReadGuard&&) = delete;
    ~ReadGuard();

    SQLite::Database& db() { return conn_.db; }
    Connection& connection() { return conn_; }
    CachedStatement cached(const std::string& sql) { return conn_.cached(sql); }

private:
    friend ReadGuard read_catalog(Catalog& catalog);
    ReadGuard(Catalog& catalog, std::unique_lock<std::mutex> lock, Connection& conn, bool long_read);

    Catalog& catalog_;
    std::unique_lock<std::mutex> lock_;
    Connection& conn_;
    int uncaught_at_entry_;
    bool long_;  // counted among the long reads under way
};

// What one writer hands to `Catalog::write`: its statements, run on the held
// writer connection inside the shared transaction. Its error is the caller's
// result; the statements that succeeded before it are kept.
using WriteWork = std::function<CatalogResult<void>(CatalogGuard&)>;
// Asked while a write waits for another program's lock: true once its writer
// no longer wants to wait (its run was stopped). Empty: never.
using WriteCancel = std::function<bool()>;

class Catalog {
public:
    // `maintenance` is a connection of its own for the log copies that run
    // beside the writer.
    Catalog(SQLite::Database writer, std::vector<SQLite::Database> readers, SQLite::Database maintenance,
            std::string name = {});
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    bool poisoned() const { return poisoned_.load(); }

    // Runs `work` inside a transaction that other concurrent callers may
    // share, and returns only once the commit holding its writes is done (or
    // failed: then nothing of it is kept and the commit's error is returned).
    // Each caller's work runs in its own savepoint, so one caller's failure
    // never undoes another's writes.
    // A write whose `cancelled` says so gives up waiting for a lock held by
    // another program (failing with SQLITE_BUSY) within a few milliseconds
    // instead of after the busy timeout; so does every write once
    // `stop_waiting` was called (the process is shutting down).
    CatalogResult<void> write(WriteWork work, WriteCancel cancelled = {});
    void stop_waiting() { stop_waiting_ = true; }

    // Commits of shared write transactions so far.
    std::uint64_t commits() const { return commits_.load(); }
    // Rebuilds of the planner statistics after the catalog was opened.
    std::uint64_t statistics_refreshed() const { return stats_epoch_.load(); }

private:
    friend class CatalogGuard;
    friend class ReadGuard;
    friend CatalogGuard lock_catalog(Catalog& catalog);
    friend ReadGuard read_catalog(Catalog& catalog);

    // A waiting writer's wake-up. Shared: its writer may return, and its
    // write go, the moment it is marked done, before anyone signalled it.
    struct Wakeup {
        static constexpr int waiting = 0;
        static constexpr int lead_turn = 1;  // first in line once a leader left
        static constexpr int done = 2;
        std::atomic<int> state{waiting};
        // Set before `done`: the other writers of its batch, for this one to
        // wake once it is awake itself.
        std::vector<std::shared_ptr<Wakeup>> others;
    };
    struct PendingWrite {
        WriteWork work;
        WriteCancel cancelled;
        std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
        CatalogResult<void> result;  // both set before the wake-up is done
        std::exception_ptr thrown;
        bool done() const { return wakeup->state.load(std::memory_order_acquire) == Wakeup::done; }
    };
    static void mark_done(const std::vector<PendingWrite*>& batch, const PendingWrite* leader);
    void run_batch(std::vector<PendingWrite*>& batch);
    // SQLite's wait for another connection's lock, on the writer: the busy
    // timeout in short sleeps, given up once nobody in the batch wants to wait.
    static int on_busy(void* self, int count);
    bool give_up_waiting() const;
    const std::vector<PendingWrite*>* batch_ = nullptr;  // the running one; guarded by mutex_
    std::chrono::steady_clock::time_point busy_since_;   // guarded by mutex_
    std::atomic<bool> stop_waiting_{false};
    bool no_busy_wait_ = false;  // guarded by mutex_: a try that must not wait for readers
    // Set while a copy holding the writer waits for the reads still on the
    // log (guarded by mutex_): it then waits for our readers to end theirs,
    // up to this moment, instead of in the busy handler's sleeps.
    std::chrono::steady_clock::time_point reads_wait_until_{};
    void wait_for_a_read_to_end(std::chrono::steady_clock::time_point until);
    void read_ended();
    std::mutex reads_mutex_;
    std::condition_variable reads_cv_;
    std::uint64_t reads_ended_ = 0;         // guarded by reads_mutex_
    std::atomic<int> reads_waited_for_{0};  // copies waiting on reads_cv_
    // The door of the long reads (guarded by reads_mutex_, signalled on
    // reads_cv_): closed while the log starts over, by each copy that does.
    int door_closed_by_ = 0;
    int long_reads_ = 0;  // under way
    void enter_long_read();
    void leave_long_read();
    // Closes the door and waits, up to `limit`, for the long reads under way
    // to end; opening it again is the caller's, whatever came of the wait.
    void close_door_and_drain(std::chrono::milliseconds limit);
    void open_door();
    // A reader's slot was given back, for a read waiting for any of them.
    std::mutex slots_mutex_;
    std::condition_variable slots_cv_;
    std::atomic<int> slots_waited_for_{0};

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    Connection writer_;

    std::mutex queue_mutex_;
    std::deque<PendingWrite*> queue_;  // guarded by queue_mutex_
    bool leader_active_ = false;       // guarded by queue_mutex_
    std::atomic<std::uint64_t> commits_{0};

    struct ReaderSlot {
        explicit ReaderSlot(SQLite::Database d) : conn(std::make_unique<Connection>(std::move(d))) {}
        std::mutex mutex;
        std::unique_ptr<Connection> conn;
        std::uint64_t stats_epoch = 0;  // of the statistics its statements were planned with
    };
    std::vector<std::unique_ptr<ReaderSlot>> readers_;
    std::atomic<std::size_t> next_reader_{0};

    // Copying the write-ahead log back into the database file, and the file
    // syncs that go with it, run on a thread of their own beside the writer;
    // only the copy of the few frames committed meanwhile holds the writer.
    static int on_wal_commit(void* self, struct sqlite3* db, const char* name, int frames);
    void maintain();
    // False when another pass held the copy, so nothing was copied.
    bool checkpoint_now();
    std::uintmax_t log_bytes() const;  // the log file's size now
    // After a run wrote many items and went quiet: new planner statistics,
    // built on the maintenance connection and given up as soon as a writer
    // asks for the catalog; reader connections are then opened afresh, so
    // their statements are planned with them.
    void refresh_statistics();
    Connection& reader_connection(ReaderSlot& slot);
    std::string name_;  // the file, for reopening readers
    std::atomic<std::uint64_t> stats_epoch_{0};
    std::atomic<int> pending_writes_{0};
    std::atomic<std::uint64_t> writes_since_statistics_{0};
    std::atomic<std::int64_t> last_write_ms_{0};
    SQLite::Database maintenance_;
    std::mutex maintenance_mutex_;
    std::condition_variable maintenance_cv_;
    std::atomic<int> log_frames_{0};  // frames in the log after the latest commit
    bool checkpoint_due_ = false;   // guarded by maintenance_mutex_
    std::atomic<bool> held_back_{false};  // the last copy left frames behind
    int held_back_ticks_ = 0;             // guarded by maintenance_mutex_
    bool stopping_ = false;         // guarded by maintenance_mutex_
    std::thread maintainer_;
    // Has the OS write the log's pages out as they come, so that the syncs
    // of its copy back, one of them while the writer is held, find a
    // megabyte or two left to write instead of all the tens of megabytes
    // written since the last sync.
    void write_back_log();
    void stop_writeback();
    std::atomic<int> written_back_frames_{0};  // the log's frames when last asked
    std::mutex writeback_mutex_;
    std::condition_variable writeback_cv_;
    bool writeback_due_ = false;       // guarded by writeback_mutex_
    bool writeback_stopping_ = false;  // guarded by writeback_mutex_
    std::thread writeback_;
};

// Never fails: a poisoned catalog is logged at every lock and used anyway.
CatalogGuard lock_catalog(Catalog& catalog);
// A free reader connection, or the next one to become free.
ReadGuard read_catalog(Catalog& catalog);

// Opens (creating when missing) and prepares the catalog: pragmas, busy
// timeout, schema, planner statistics. The error text is SQLite's message or
// the path problem.
std::expected<std::shared_ptr<Catalog>, std::string> open_catalog(const std::filesystem::path& path);

// Start-up form: open_catalog plus the "catalog ready" report; the error is
// the whole fatal message "cannot open catalog {path}: {error}".
std::expected<std::shared_ptr<Catalog>, std::string> open_catalog_at_startup(const std::filesystem::path& path);

}  // namespace gf::store
