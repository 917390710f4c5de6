#pragma once
// One SQLite connection on the catalog file with its prepared statements, and
// how each kind of connection (the writer, a reader, the maintenance one) is
// opened and tuned.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gf::store {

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

namespace engine {

// A statement that finds the file locked waits this long.
inline constexpr int busy_timeout_ms = 5000;

enum class Role { writer, reader, maintenance };

// Opens one connection of the catalog with the pragmas its role needs.
// Throws SQLite::Exception.
SQLite::Database open_connection(const std::string& name, Role role);

}  // namespace engine
}  // namespace gf::store
