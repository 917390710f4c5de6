#include "store/catalog.hpp"

#include "gf/base/utf8.hpp"
#include "gf/log/log.hpp"
#include "store/catalog_stats.hpp"
#include "store/engine/page_cache.hpp"
#include "store/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

namespace gf::store {
namespace {

// SQLite takes the file name as UTF-8 text, so the path must be one.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
    const std::string& s = path.native();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') return std::unexpected("path holds a NUL character at byte " + std::to_string(i));
    if (!base::is_valid_utf8(s)) return std::unexpected(std::string("path is not valid Unicode"));
    return s;
}


void log_poisoned() { log::error("Gleanfold::store", "catalog mutex was poisoned by an earlier panic; recovering"); }

// One per core, so the library's requests of one page load (items, three tag
// counts, statistics) run side by side rather than in turn.
std::size_t reader_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

}  // namespace

CatalogGuard::CatalogGuard(Catalog& catalog)
    : catalog_(catalog), lock_(catalog.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
    if (catalog_.poisoned_) log_poisoned();
}

CatalogGuard::~CatalogGuard() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) catalog_.poisoned_ = true;
}

SQLite::Database& CatalogGuard::db() { return catalog_.writer_.db; }
Connection& CatalogGuard::connection() { return catalog_.writer_; }

ReadGuard::ReadGuard(Catalog& catalog, std::unique_lock<std::mutex> lock, Connection& conn, bool long_read)
    : catalog_(catalog),
      lock_(std::move(lock)),
      conn_(conn),
      uncaught_at_entry_(std::uncaught_exceptions()),
      long_(long_read) {
    if (long_) engine::long_read_started();
    if (catalog_.poisoned_) log_poisoned();
}

ReadGuard::~ReadGuard() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) catalog_.poisoned_ = true;
    // Its statements and transaction ended before the guard: the connection
    // holds nothing of the log any more.
    lock_.unlock();
    if (long_) {
        engine::long_read_ended();
        catalog_.readers_.leave_long_read();
    }
    catalog_.readers_.given_back();
}

Catalog::Catalog(SQLite::Database writer, std::vector<SQLite::Database> readers, SQLite::Database maintenance,
                 std::string name)
    : writer_(std::move(writer)),
      name_(std::move(name)),
      readers_(std::move(readers), name_),
      log_(*this, std::move(maintenance), name_) {
    writer_.db.exec("PRAGMA wal_autocheckpoint=0");
    // A log that grew past its bound while another program's read kept it
    // from being copied back is cut to this when it starts over.
    writer_.db.exec("PRAGMA journal_size_limit=" + std::to_string(engine::log_limit_bytes));
    sqlite3_wal_hook(writer_.db.getHandle(), &engine::LogKeeper::on_wal_commit, &log_);
    sqlite3_busy_handler(writer_.db.getHandle(), &engine::GroupCommit::on_busy, &group_);
    readers_.may_open([this] { return identity_.path_is_ours(); });
    identity_.adopt(writer_.db.getHandle());
}

Catalog::~Catalog() { sqlite3_wal_hook(writer_.db.getHandle(), nullptr, nullptr); }

CatalogGuard lock_catalog(Catalog& catalog) { return CatalogGuard(catalog); }

ReadGuard read_catalog(Catalog& catalog) {
    const bool is_long = engine::read_is_long();
    if (is_long) catalog.readers_.enter_long_read();
    struct Counted {
        Catalog& c;
        bool on;
        ~Counted() {
            if (on) c.readers_.leave_long_read();
        }
    } counted{catalog, is_long};
    auto taken = catalog.readers_.take(catalog.statistics_.epoch());
    counted.on = false;  // the guard's from here
    return ReadGuard(catalog, std::move(taken.lock), *taken.conn, is_long);
}

std::expected<std::shared_ptr<Catalog>, std::string> open_catalog(const std::filesystem::path& path) {
    // SQLite's allocation statistics take a process-wide mutex around every
    // allocation; nothing here reads them. Only possible before SQLite's
    // first use, and harmless to ask for later (it is then refused).
    static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memstatus_off;
    engine::install_page_cache();
    engine::guard_shm_faults();
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    auto name = path_text(path);
    if (!name) return std::unexpected(name.error());
    try {
        SQLite::Database writer = engine::open_connection(*name, engine::Role::writer);
        apply_schema(writer);
        refresh_planner_statistics(writer);
        // Every other connection is opened by path: only onto the file the
        // writer has, checked before and after each.
        engine::FileIdentity identity(*name);
        auto ours = [&](SQLite::Database& db) -> std::expected<void, std::string> {
            int moved = 0;
            sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
            if (!moved && identity.path_is_ours()) return {};
            return std::unexpected(identity.damage().value_or(
                *name + " was replaced or removed by another program while the catalog was being opened"));
        };
        if (!identity.adopt(writer.getHandle())) return std::unexpected(*identity.damage());
        auto open_checked = [&](engine::Role role) -> std::expected<SQLite::Database, std::string> {
            if (auto ok = ours(writer); !ok) return std::unexpected(ok.error());
            SQLite::Database db = engine::open_connection(*name, role);
            if (auto ok = ours(db); !ok) return std::unexpected(ok.error());
            return db;
        };
        std::vector<SQLite::Database> readers;
        for (std::size_t i = 0, n = reader_count(); i < n; ++i) {
            auto r = open_checked(engine::Role::reader);
            if (!r) return std::unexpected(r.error());
            readers.push_back(std::move(*r));
        }
        auto maintenance = open_checked(engine::Role::maintenance);
        if (!maintenance) return std::unexpected(maintenance.error());
        auto catalog = std::make_shared<Catalog>(std::move(writer), std::move(readers), std::move(*maintenance), *name);
        if (auto why = catalog->damage()) return std::unexpected(*why);
        return catalog;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::system_error& e) {
        // a thread of its own that the system would not start
        return std::unexpected(std::string("cannot start the catalog's threads: ") + e.what());
    }
}

std::expected<std::shared_ptr<Catalog>, std::string> open_catalog_at_startup(const std::filesystem::path& path) {
    auto catalog = open_catalog(path);
    if (!catalog) return std::unexpected("cannot open catalog " + path.string() + ": " + catalog.error());
    auto stats = catalog_stats(**catalog);
    if (stats)
        log::info("Gleanfold", "catalog ready",
                  {{"items", stats->items}, {"scored", stats->scored}, {"decided", stats->decided}});
    else
        log::warn("Gleanfold", "catalog stats failed", {{"error", stats.error().message}});
    return catalog;
}

}  // namespace gf::store
