#include "store/catalog.hpp"

#include "gf/log/log.hpp"
#include "store/catalog_stats.hpp"
#include "store/schema.hpp"

#include <sqlite3.h>

#include <exception>
#include <system_error>

namespace gf::store {
namespace {

constexpr int busy_timeout_ms = 5000;

// SQLite takes the file name as UTF-8 text, so the path must be one.
std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
    const std::string& s = path.native();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') return std::unexpected("path holds a NUL character at byte " + std::to_string(i));
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return std::unexpected(std::string("path is not valid Unicode"));
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::unexpected(std::string("path is not valid Unicode"));
        if (n == 3) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return std::unexpected(std::string("path is not valid Unicode"));
        } else if (n == 4) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return std::unexpected(std::string("path is not valid Unicode"));
        }
        i += n;
    }
    return s;
}

}  // namespace

CatalogGuard::CatalogGuard(Catalog& catalog)
    : catalog_(catalog), lock_(catalog.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {
    if (catalog_.poisoned_)
        log::error("Gleanfold::store", "catalog mutex was poisoned by an earlier panic; recovering");
}

CatalogGuard::~CatalogGuard() {
    if (std::uncaught_exceptions() > uncaught_at_entry_) catalog_.poisoned_ = true;
}

SQLite::Database& CatalogGuard::db() { return catalog_.db_; }

SQLite::Statement& CatalogGuard::cached(const std::string& sql) {
    auto it = catalog_.cache_.find(sql);
    if (it == catalog_.cache_.end())
        it = catalog_.cache_.emplace(sql, std::make_unique<SQLite::Statement>(catalog_.db_, sql)).first;
    // reset() would throw the error of the statement's last failed step,
    // which belongs to the earlier caller.
    it->second->tryReset();
    it->second->clearBindings();
    return *it->second;
}

bool Catalog::poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

CatalogGuard lock_catalog(Catalog& catalog) { return CatalogGuard(catalog); }

std::expected<std::shared_ptr<Catalog>, std::string> open_catalog(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    auto name = path_text(path);
    if (!name) return std::unexpected(name.error());
    try {
        // The process serialises every use through Catalog's own mutex, so
        // SQLite's per-connection mutex would only add cost.
        SQLite::Database db(*name,
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX |
                                SQLITE_OPEN_EXRESCODE,
                            busy_timeout_ms);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA synchronous=NORMAL");
        db.exec("PRAGMA foreign_keys=ON");
        db.setBusyTimeout(busy_timeout_ms);
        auto catalog = std::make_shared<Catalog>(std::move(db));
        {
            auto guard = lock_catalog(*catalog);
            apply_schema(guard.db());
        }
        return catalog;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(std::string(e.what()));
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
