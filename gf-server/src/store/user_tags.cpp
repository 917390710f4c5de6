/*
 * Adds or deletes one user tag inside a catalog write, using two statements that take the same
 * parameters, and carries the row count out of the callback.
 */
#include "store/user_tags.hpp"

#include "store/catalog.hpp"
#include "store/sql_values.hpp"
#include "store/unicode_text.hpp"

namespace gf::store {

CatalogResult<std::int64_t> set_user_tag(Catalog& catalog, std::int64_t item_id, std::string_view tag, bool remove) {
    std::int64_t changed = 0;
    auto written = catalog.write([&](CatalogGuard& guard) -> CatalogResult<void> {
        SQLite::Statement st(guard.db(), remove ? "DELETE FROM tags WHERE item_id=?1 AND tag=?2 AND kind='user'"
                                                : "INSERT INTO tags (item_id, tag, kind, score) VALUES (?1,?2,'user',NULL)\n"
                                                         "ON CONFLICT (item_id, tag, kind) DO UPDATE SET score = NULL");
        st.bind(1, item_id);
        st.bind(2, normalize_tag(tag));
        // Removing an absent tag gives 0; adding one already there gives 1, because the conflict
        // branch updates its row.
        changed = st.exec();
        return {};
    });
    if (!written) return std::unexpected(written.error());
    return changed;
}

}  // namespace gf::store
