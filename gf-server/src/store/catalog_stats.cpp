#include "store/catalog_stats.hpp"

#include "store/catalog.hpp"
#include "store/read_transaction.hpp"
#include "store/sql_values.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

namespace gf::store {

CatalogResult<CatalogStats> catalog_stats(Catalog& catalog) {
    auto guard = read_catalog(catalog);
    try {
        // One read transaction, so the six counts describe one moment.
        ReadTransaction moment(guard.db());
        // Counted again only once something was committed since.
        auto& kept = guard.connection().current_results();
        auto count = [&](const char* sql) {
            if (auto it = kept.totals.find(std::string_view(sql)); it != kept.totals.end()) return it->second;
            auto st = guard.cached(sql);
            if (!st->executeStep()) throw SQLite::Exception("count statement returned no row", SQLITE_ERROR);
            std::int64_t n = sql::integer(*st, 0);
            kept.totals.emplace(sql, n);
            return n;
        };
        CatalogStats s;
        s.items = count("SELECT COUNT(*) FROM items");
        s.scored = count("SELECT COUNT(*) FROM scores");
        s.decided = count("SELECT COUNT(*) FROM decisions");
        s.kept = count("SELECT COUNT(*) FROM decisions WHERE keep=1");
        s.tags = count("SELECT COUNT(*) FROM tags");
        s.embeddings = count("SELECT COUNT(*) FROM embeddings");
        return s;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

boost::json::object serialize_catalog_stats(const CatalogStats& s) {
    boost::json::object o;
    o["decided"] = s.decided;
    o["embeddings"] = s.embeddings;
    o["items"] = s.items;
    o["kept"] = s.kept;
    o["scored"] = s.scored;
    o["tags"] = s.tags;
    return o;
}

}  // namespace gf::store
