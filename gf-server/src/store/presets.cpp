/*
 * Lists, upserts and deletes presets, which are rows keyed by their trimmed name. The listing
 * copies its rows out while it holds a read guard. Saving and deleting run as callbacks inside
 * Catalog::write and pass their row count out through a captured local, which is returned only
 * once the write has succeeded.
 */
#include "store/presets.hpp"

#include "gf/base/white_space.hpp"
#include "store/catalog.hpp"
#include "store/sql_values.hpp"
#include "store/unicode_text.hpp"

namespace gf::store {

CatalogResult<std::vector<Preset>> list_presets(Catalog& catalog) {
    auto guard = read_catalog(catalog);
    try {
        // Declared after the guard, so it is finalized before the guard goes. Rows with equal
        // `updated` come in no fixed order.
        SQLite::Statement st(guard.db(), "SELECT name, mode, config_json FROM presets ORDER BY updated DESC");
        std::vector<Preset> out;
        while (st.executeStep()) out.push_back(Preset{sql::text(st, 0), sql::text(st, 1), sql::text(st, 2)});
        return out;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

CatalogResult<std::int64_t> save_preset(Catalog& catalog, std::string_view name, std::string_view mode,
                                        std::string_view config_json) {
    std::int64_t changed = 0;
    auto written = catalog.write([&](CatalogGuard& guard) -> CatalogResult<void> {
        std::int64_t now = sql::unix_now();
        SQLite::Statement st(guard.db(),
                             "INSERT INTO presets (name, mode, config_json, updated) VALUES (?1,?2,?3,?4)\n"
                             "             ON CONFLICT(name) DO UPDATE SET\n"
                             "                mode=excluded.mode, config_json=excluded.config_json, updated=excluded.updated");
        st.bind(1, std::string(base::trim_white_space(name)));
        st.bind(2, std::string(mode));
        st.bind(3, std::string(config_json));
        st.bind(4, now);
        // Assigned, not added to, so a callback run again does not count twice. It is 1 for a new
        // name and an overwritten one alike.
        changed = st.exec();
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return changed;
}

CatalogResult<std::int64_t> delete_preset(Catalog& catalog, std::string_view name) {
    std::int64_t changed = 0;
    auto written = catalog.write([&](CatalogGuard& guard) -> CatalogResult<void> {
        SQLite::Statement st(guard.db(), "DELETE FROM presets WHERE name = ?1");
        // Trimmed as on saving, so " a " finds the row stored as "a".
        st.bind(1, std::string(base::trim_white_space(name)));
        // 0 when no row has the name, which is not an error.
        changed = st.exec();
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return changed;
}

}  // namespace gf::store
