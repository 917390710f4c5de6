/*
 * Reads six kept totals through a reader connection into one struct, and turns that struct into a
 * JSON object. SQLite failures and incomplete totals both leave the read as an error value, so a
 * caller gets a full set of figures or none.
 */
#include "store/catalog_stats.hpp"

#include "store/catalog.hpp"
#include "store/sql_values.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace gf::store {

CatalogResult<CatalogStats> catalog_stats(Catalog& catalog) {
    auto guard = read_catalog(catalog);
    try {
        // Kept by the catalog's triggers in the transactions that changed
        // them, so one read gives six figures of one moment.
        auto st = guard.cached("SELECT name, n FROM counted_totals");
        CatalogStats s;
        bool seen[6] = {};
        while (st->executeStep()) {
            const std::string name = sql::text(*st, 0);
            const std::int64_t n = sql::integer(*st, 1);
            static constexpr std::string_view names[6] = {"items", "scored", "decided", "kept", "tags", "embeddings"};
            // Entry k here must belong to names[k], as the shared index is all that ties a row's
            // name to its field.
            std::int64_t* fields[6] = {&s.items, &s.scored, &s.decided, &s.kept, &s.tags, &s.embeddings};
            for (int k = 0; k < 6; ++k)
                if (name == names[k]) {
                    *fields[k] = n;
                    seen[k] = true;
                }
        }
        // A missing row fails the call instead of passing for a count of zero; the catch below
        // turns the throw into the returned error.
        for (bool b : seen)
            if (!b) throw SQLite::Exception("catalog counts are missing", SQLITE_CORRUPT);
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
