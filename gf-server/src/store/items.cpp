#include "store/items.hpp"

#include "store/catalog.hpp"
#include "store/dropped_write.hpp"
#include "store/savepoint.hpp"
#include "store/sql_values.hpp"
#include "store/unicode_text.hpp"
#include "store/write_statements.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace gf::store {

CatalogResult<std::optional<ItemRow>> item_by_source_id(Connection& conn, std::string_view source_item_id) {
    try {
        auto st = conn.cached(statements::item_by_source_id);
        st->bind(1, std::string(source_item_id));
        std::optional<ItemRow> out;
        if (st->executeStep()) {
            ItemRow row;
            row.item_id = sql::integer(*st, 0);
            row.source_item_id = sql::text(*st, 1);
            row.sha256 = sql::opt_text(*st, 2);
            row.local_path = sql::opt_text(*st, 3);
            row.phash = sql::opt_text(*st, 4);
            row.is_thumbnail = sql::integer(*st, 5) != 0;
            row.width = sql::opt_integer(*st, 6);
            row.height = sql::opt_integer(*st, 7);
            row.meta_json = sql::opt_text(*st, 8);
            out = std::move(row);
        }
        return out;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

CatalogResult<std::optional<ItemRow>> item_by_source_id(Catalog& catalog, std::string_view source_item_id) {
    // Every write has committed before its caller returns, so a reader sees it.
    auto guard = read_catalog(catalog);
    return item_by_source_id(guard.connection(), source_item_id);
}

namespace {

// The file fields in their column order (sha256, local_path, served_url,
// is_thumbnail, width, height) from parameter `first` on.
void bind_file_fields(SQLite::Statement& st, int first, const FetchedItem& item) {
    st.bind(first, item.sha256);
    st.bind(first + 1, item.local_path);
    sql::bind(st, first + 2, item.served_url);
    sql::bind_flag(st, first + 3, item.is_thumbnail);
    sql::bind(st, first + 4, item.width);
    sql::bind(st, first + 5, item.height);
}

}  // namespace

CatalogResult<void> register_item(Catalog& catalog, const FetchedItem& item, std::function<bool()> cancelled) {
    // One transaction for the whole registration (shared with concurrent
    // writers): readers never see an item without its file fields or tags.
    // Each step still fails on its own (SQLite undoes the failed statement
    // alone) and the later ones go on; the first failure is the result.
    return catalog.write([&item](CatalogGuard& guard) { return register_item_steps(guard, item); },
                         std::move(cancelled));
}

bool upsert_items_together(CatalogGuard& guard, const std::vector<const FetchedItem*>& items) {
    if (items.empty()) return true;
    // Each row as the single upsert binds it, from its own block of twelve.
    std::string text =
        "INSERT INTO items (source, source_item_id, image_url, ext, meta_json, first_seen, last_seen,\n"
        "sha256, local_path, served_url, is_thumbnail, width, height)\nVALUES ";
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::size_t b = 12 * k;
        if (k) text += ",";
        text += "(?" + std::to_string(b + 1) + ",?" + std::to_string(b + 2) + ",?" + std::to_string(b + 3) + ",?" +
               std::to_string(b + 4) + ",?" + std::to_string(b + 5) + ",?" + std::to_string(b + 6) + ",?" +
               std::to_string(b + 6);
        for (std::size_t c = 7; c <= 12; ++c) text += ",?" + std::to_string(b + c);
        text += ")";
    }
    text += "\nON CONFLICT(source_item_id) DO UPDATE SET\n"
           "last_seen = excluded.last_seen,\n"
           "image_url = COALESCE(excluded.image_url, items.image_url),\n"
           "meta_json = COALESCE(excluded.meta_json, items.meta_json)";
    try {
        const std::int64_t now = sql::unix_now();
        auto up = guard.cached(text);
        for (std::size_t k = 0; k < items.size(); ++k) {
            const FetchedItem& item = *items[k];
            const int b = static_cast<int>(12 * k);
            up->bind(b + 1, item.source);
            up->bind(b + 2, item.source_item_id);
            sql::bind(*up, b + 3, item.image_url);
            sql::bind(*up, b + 4, item.ext);
            sql::bind(*up, b + 5, item.meta_json);
            up->bind(b + 6, now);
            bind_file_fields(*up, b + 7, item);
        }
        up->exec();
        return true;
    } catch (const SQLite::Exception&) {
        // SQLite undid the whole statement; each item's own upsert says why.
        return false;
    }
}

CatalogResult<void> register_item_steps(CatalogGuard& guard, const FetchedItem& item, bool upserted) {
    std::int64_t item_id = 0;
    // A new row is written with its file fields at once: inserted empty
    // and then updated, it would cost every item its index entries
    // twice (the empty hash's entry, then the real one). A row already
    // there keeps its file columns through the upsert, as before, and
    // gets the file-field update below when they differ.
    bool file_fields_stored = false;
    try {
        if (!upserted) {
            std::int64_t now = sql::unix_now();
            auto up = guard.cached(statements::item_upsert);
            up->bind(1, item.source);
            up->bind(2, item.source_item_id);
            sql::bind(*up, 3, item.image_url);
            sql::bind(*up, 4, item.ext);
            sql::bind(*up, 5, item.meta_json);
            up->bind(6, now);
            bind_file_fields(*up, 7, item);
            up->exec();
        }
        // A separate read, not RETURNING: an upsert with RETURNING
        // gets a statement journal, which copies every page it touches.
        auto id = guard.cached(statements::item_file_fields_match);
        id->bind(1, item.source_item_id);
        bind_file_fields(*id, 2, item);
        if (!id->executeStep()) throw SQLite::Exception("registered item not found", SQLITE_NOTFOUND);
        item_id = sql::integer(*id, 0);
        file_fields_stored = sql::integer(*id, 1) != 0;
    } catch (const SQLite::Exception& e) {
        warn_dropped("upsert", item.source_item_id, e.what());
        return std::unexpected(sql::to_error(e));
    }
    CatalogResult<void> result;
    if (!file_fields_stored) try {
        std::int64_t now = sql::unix_now();
        auto st = guard.cached(
            "UPDATE items SET sha256=?2, local_path=?3, served_url=?4, is_thumbnail=?5,\n"
            "width=COALESCE(?6, width), height=COALESCE(?7, height), last_seen=?8\n"
            "WHERE item_id=?1");
        st->bind(1, item_id);
        bind_file_fields(*st, 2, item);
        st->bind(8, now);
        st->exec();
    } catch (const SQLite::Exception& e) {
        warn_dropped("file fields", item.source_item_id, e.what());
        result = std::unexpected(sql::to_error(e));
    }
    if (auto r = replace_tags(guard, item_id, "source", item.tags); !r) {
        warn_dropped("source tags", item.source_item_id, r.error().message);
        if (result) result = std::move(r);
    }
    return result;
}

namespace {

using TagRow = std::pair<std::string, std::optional<double>>;

// Tags left half written: not for the caller to note and go on, but for the
// writer's whole write to be undone (Catalog::write undoes a writer whose
// work throws).
struct TagsNotRestored : SQLite::Exception {
    using SQLite::Exception::Exception;
};

// Inserts the rows in order, counting in `added` those that went in.
void insert_tags(CatalogGuard& guard, std::int64_t item_id, std::string_view kind,
                 const std::vector<const TagRow*>& rows, std::size_t& added) {
    auto ins = guard.cached(statements::tag_insert);
    ins->bind(1, item_id);
    ins->bind(3, std::string(kind));
    for (const TagRow* r : rows) {
        ins->bind(2, r->first);
        sql::bind(*ins, 4, r->second);
        ins->exec();
        ins->reset();
        ++added;
    }
}

// Rows none of which is there yet (a new item's tags, nearly always). No
// savepoint: it has every page its statements touch copied first, about a
// tenth of what writing an item costs. Should one insert fail with the
// transaction still open, the rows this call added are deleted again, which
// leaves the tags as they were; should that fail too, the error goes up as
// an exception and the writer's whole write is undone rather than committed
// with part of its tags.
CatalogResult<void> add_tags(CatalogGuard& guard, std::int64_t item_id, std::string_view kind,
                             const std::vector<const TagRow*>& rows) {
    std::size_t added = 0;
    try {
        insert_tags(guard, item_id, kind, rows, added);
        return {};
    } catch (const SQLite::Exception& e) {
        auto error = sql::to_error(e);
        // SQLite may have rolled the whole transaction back itself; then
        // there is nothing of ours left to undo.
        if (added > 0 && !sqlite3_get_autocommit(guard.db().getHandle())) {
            try {
                auto del = guard.cached("DELETE FROM tags WHERE item_id=?1 AND tag=?2 AND kind=?3");
                for (std::size_t i = 0; i < added; ++i) {
                    del->bind(1, item_id);
                    del->bind(2, rows[i]->first);
                    del->bind(3, std::string(kind));
                    del->exec();
                    del->reset();
                }
            } catch (const SQLite::Exception& undo) {
                throw TagsNotRestored(std::string(e.what()) + "; its rows not undone: " + undo.what(),
                                      e.getErrorCode());
            }
        }
        return std::unexpected(std::move(error));
    }
}

}  // namespace

CatalogResult<void> replace_tags(CatalogGuard& guard, std::int64_t item_id, std::string_view kind,
                                 const std::vector<TagEntry>& tags) {
    using Row = TagRow;
    auto find = [](std::vector<Row>& rows, const std::string& tag) {
        return std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.first == tag; });
    };
    try {
        // The rows the list asks for: normalised, empty ones left out, a
        // repeated tag holding its later entry's score.
        std::vector<Row> wanted;
        std::string tag;
        for (const auto& entry : tags) {
            normalize_tag_into(entry.tag, tag);
            if (tag.empty()) continue;
            const std::optional<double>& score = entry.score;
            if (auto it = find(wanted, tag); it != wanted.end()) it->second = score;
            else wanted.emplace_back(tag, score);
        }
        // Only the rows that differ are written: a registration seen again
        // with the same tags writes no page, and none of the statements
        // below needs a statement journal (each writes one row; a REPLACE
        // or a multi-row delete would copy every page it touches first).
        std::vector<Row> have;
        {
            auto cur = guard.cached(statements::item_tags_of_kind);
            cur->bind(1, item_id);
            cur->bind(2, std::string(kind));
            while (cur->executeStep()) have.emplace_back(sql::text(*cur, 0), sql::opt_real(*cur, 1));
        }
        std::vector<const Row*> gone;
        for (const auto& h : have)
            if (find(wanted, h.first) == wanted.end()) gone.push_back(&h);
        std::vector<const Row*> changed;
        std::vector<const Row*> added;
        for (const auto& w : wanted) {
            auto it = find(have, w.first);
            if (it == have.end()) added.push_back(&w);
            else if (it->second != w.second) changed.push_back(&w);
        }
        if (gone.empty() && changed.empty() && added.empty()) return {};
        if (gone.empty() && changed.empty()) return add_tags(guard, item_id, kind, added);
        Savepoint txn(guard.connection(), "replace_tags");
        {
            auto del = guard.cached("DELETE FROM tags WHERE item_id=?1 AND tag=?2 AND kind=?3");
            for (const Row* r : gone) {
                del->bind(1, item_id);
                del->bind(2, r->first);
                del->bind(3, std::string(kind));
                del->exec();
                del->reset();
            }
            auto upd = guard.cached("UPDATE tags SET score=?4 WHERE item_id=?1 AND tag=?2 AND kind=?3");
            for (const Row* r : changed) {
                upd->bind(1, item_id);
                upd->bind(2, r->first);
                upd->bind(3, std::string(kind));
                sql::bind(*upd, 4, r->second);
                upd->exec();
                upd->reset();
            }
            std::size_t inserted = 0;
            insert_tags(guard, item_id, kind, added, inserted);
        }  // the statements reset before the savepoint ends, whichever way
        txn.commit();
        return {};
    } catch (const TagsNotRestored&) {
        throw;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(sql::to_error(e));
    }
}

CatalogResult<void> replace_tags(Catalog& catalog, std::int64_t item_id, std::string_view kind,
                                 const std::vector<TagEntry>& tags) {
    return catalog.write([&](CatalogGuard& guard) { return replace_tags(guard, item_id, kind, tags); });
}

}  // namespace gf::store
