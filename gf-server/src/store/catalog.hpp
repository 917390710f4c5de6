#pragma once
// The one SQLite connection of the process behind one mutex. The mutex
// survives an exception thrown while it is held: the next holder logs that
// and goes on with the connection, since SQLite itself stays consistent.
#include "store/catalog_error.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace gf::store {

class Catalog;

// Exclusive use of the connection until destroyed. Unwinding through a guard
// marks the catalog mutex poisoned.
class CatalogGuard {
public:
    CatalogGuard(CatalogGuard&&) = delete;
    ~CatalogGuard();

    SQLite::Database& db();
    // A statement from the connection's cache, reset, every parameter NULL.
    SQLite::Statement& cached(const std::string& sql);

private:
    friend CatalogGuard lock_catalog(Catalog& catalog);
    explicit CatalogGuard(Catalog& catalog);

    Catalog& catalog_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
};

class Catalog {
public:
    explicit Catalog(SQLite::Database db) : db_(std::move(db)) {}
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    bool poisoned() const;

private:
    friend class CatalogGuard;
    friend CatalogGuard lock_catalog(Catalog& catalog);

    mutable std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    SQLite::Database db_;
    std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> cache_;
};

// Never fails: a poisoned mutex is logged at every lock and used anyway.
CatalogGuard lock_catalog(Catalog& catalog);

// Opens (creating when missing) and prepares the catalog: pragmas, busy
// timeout, schema. The error text is SQLite's message or the path problem.
std::expected<std::shared_ptr<Catalog>, std::string> open_catalog(const std::filesystem::path& path);

// Start-up form: open_catalog plus the "catalog ready" report; the error is
// the whole fatal message "cannot open catalog {path}: {error}".
std::expected<std::shared_ptr<Catalog>, std::string> open_catalog_at_startup(const std::filesystem::path& path);

}  // namespace gf::store
