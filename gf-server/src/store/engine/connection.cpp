#include "store/engine/connection.hpp"

#include "store/engine/wal_writes.hpp"
#include "store/listed_matches.hpp"

#include <sqlite3.h>

namespace gf::store {

CachedStatement::~CachedStatement() {
    if (!st_) return;
    // reset() would throw the error of the statement's last failed step,
    // which its user has seen already.
    st_->tryReset();
    st_->clearBindings();
}

CachedStatement Connection::cached(const std::string& sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) it = cache.emplace(sql, std::make_unique<SQLite::Statement>(db, sql)).first;
    it->second->tryReset();
    it->second->clearBindings();
    return CachedStatement(*it->second);
}

Connection::Results& Connection::current_results() {
    // The data version of a connection changes with every commit of any
    // other connection (this one only ever reads).
    std::int64_t version = 0;
    {
        auto st = cached("PRAGMA data_version");
        if (st->executeStep()) version = st->getColumn(0).getInt64();
    }
    // A bound on what user-typed filters can leave behind.
    constexpr std::size_t most_kept = 64;
    if (version != results_.version || results_.totals.size() > most_kept || results_.tag_counts.size() > most_kept) {
        results_ = Results{};
        results_.version = version;
    }
    return results_;
}

namespace engine {

// The statements of every connection: readers never write, so they can never
// be what holds up the writer.
SQLite::Database open_connection(const std::string& name, Role role) {
    const bool reader = role == Role::reader;
    // The process serialises every use of a connection through our own
    // mutexes, so SQLite's per-connection mutex would only add cost. Only
    // the writer writes frames of the log.
    SQLite::Database db(name.c_str(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX |
                            SQLITE_OPEN_EXRESCODE,
                        busy_timeout_ms, reader ? nullptr : wal_write_vfs());
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA foreign_keys=ON");
    // A row that REPLACE removes then leaves the counts the triggers keep.
    db.exec("PRAGMA recursive_triggers=ON");
    db.setBusyTimeout(busy_timeout_ms);
    // The savepoint of each writer in a shared commit gets a statement
    // journal; on disk that is a temporary file created, written and
    // deleted for nearly every commit.
    db.exec("PRAGMA temp_store=MEMORY");
    if (!reader) {
        // The writer touches a few random pages of every tag and item
        // index per item; keeping them spares a read of each per commit.
        db.exec("PRAGMA cache_size=-65536");
    }
    if (reader) {
        db.exec("PRAGMA query_only=ON");
        add_listed_match_function(db.getHandle());
        // The facet counts walk indexes of several MiB; keep them in memory
        // rather than re-reading them from the OS at every request.
        db.exec("PRAGMA cache_size=-8192");
        // Not mapped: after any commit SQLite drops a reader's mapping of
        // the file with its page cache, so during a run each read unmapped
        // and mapped the file again and faulted in every page it touched,
        // and each unmap stalled every thread of the process (the writer's
        // and the download stage's among them).
        db.exec("PRAGMA mmap_size=0");
    }
    return db;
}

}  // namespace engine
}  // namespace gf::store
