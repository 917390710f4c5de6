#pragma once
// The catalog file behind one writer connection and a few reader connections.
// Writes go through `write`, which lets concurrent writers share one commit;
// the listings and counts read on their own connections (WAL lets them see
// every committed write without waiting for the writer), so a long count
// never holds up a running curate job and a burst of writes never holds up
// the library page. A mutex survives an exception thrown while it is held:
// the next holder logs that and goes on, since SQLite itself stays consistent.
// The parts of the engine are in store/engine (see DESIGN.md there).
#include "store/catalog_error.hpp"
#include "store/engine/connection.hpp"
#include "store/engine/file_identity.hpp"
#include "store/engine/group_commit.hpp"
#include "store/engine/log_keeper.hpp"
#include "store/engine/reader_pool.hpp"
#include "store/engine/statistics.hpp"
#include "store/listing_totals.hpp"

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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gf::store {

class Catalog;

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
    // Why the catalog stopped writing (its file replaced, its log files
    // damaged by another program), or nothing.
    std::optional<std::string> damage() const { return identity_.damage(); }

    // Runs `work` inside a transaction that other concurrent callers may
    // share, and returns only once the commit holding its writes is done (or
    // failed: then nothing of it is kept and the commit's error is returned).
    // Each caller's work runs in its own savepoint, so one caller's failure
    // never undoes another's writes.
    // A write whose `cancelled` says so gives up waiting for a lock held by
    // another program (failing with SQLITE_BUSY) within a few milliseconds
    // instead of after the busy timeout; so does every write once
    // `stop_waiting` was called (the process is shutting down).
    CatalogResult<void> write(WriteWork work, WriteCancel cancelled = {}) {
        return group_.write(std::move(work), std::move(cancelled));
    }
    void stop_waiting() { group_.stop_waiting(); }

    // Commits of shared write transactions so far.
    std::uint64_t commits() const { return group_.commits(); }
    // The writers' queue, for tests that line writers up.
    engine::GroupCommit::Queue write_queue() { return group_.queue(); }
    // Rebuilds of the planner statistics after the catalog was opened.
    std::uint64_t statistics_refreshed() const { return statistics_.epoch(); }

    // The listings' totals that no count table keeps (see listing_totals.hpp).
    ListingTotals& listing_totals() { return totals_; }

private:
    friend class CatalogGuard;
    friend class ReadGuard;
    friend class engine::GroupCommit;
    friend class engine::LogKeeper;
    friend CatalogGuard lock_catalog(Catalog& catalog);
    friend ReadGuard read_catalog(Catalog& catalog);

    // The writer connection, under its mutex; destroyed last, so it is the
    // connection that copies the log back and removes it at the close.
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    Connection writer_;
    std::string name_;  // the file, for reopening readers
    engine::FileIdentity identity_{name_};

    engine::ReaderPool readers_;
    engine::Statistics statistics_;
    engine::GroupCommit group_{*this};
    ListingTotals totals_;
    // Last: its thread starts once the rest is there and stops first.
    engine::LogKeeper log_;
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
