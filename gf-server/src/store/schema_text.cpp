#include "store/schema_text.hpp"
#include "store/schema_triggers.hpp"

#include "gf/log/log.hpp"

#include <SQLiteCpp/Statement.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace gf::store {
namespace {

// External content: the texts stay in the items table alone, the index
// holds only which items hold each trigram (no positions, no sizes: with
// them an item cost two and a half times as much to index, and the search
// tests every item it finds with LIKE anyway). Its triggers give it the
// very values it indexed when a row changes or goes, as such an index needs.
constexpr const char* text_index_sql =
    "CREATE VIRTUAL TABLE items_text USING fts5(source_item_id, meta_json,\n"
    "  content='items', content_rowid='item_id', tokenize='trigram', detail=none, columnsize=0);\n"
    "CREATE TRIGGER items_text_in AFTER INSERT ON items BEGIN\n"
    "  INSERT INTO items_text (rowid, source_item_id, meta_json) VALUES (NEW.item_id, NEW.source_item_id, NEW.meta_json);\n"
    "END;\n"
    "CREATE TRIGGER items_text_out AFTER DELETE ON items BEGIN\n"
    "  INSERT INTO items_text (items_text, rowid, source_item_id, meta_json)\n"
    "    VALUES ('delete', OLD.item_id, OLD.source_item_id, OLD.meta_json);\n"
    "END;\n"
    // A registration seen again keeps its texts, and leaves the index alone.
    "CREATE TRIGGER items_text_changed AFTER UPDATE OF item_id, source_item_id, meta_json ON items\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR OLD.source_item_id IS NOT NEW.source_item_id\n"
    "  OR OLD.meta_json IS NOT NEW.meta_json BEGIN\n"
    "  INSERT INTO items_text (items_text, rowid, source_item_id, meta_json)\n"
    "    VALUES ('delete', OLD.item_id, OLD.source_item_id, OLD.meta_json);\n"
    "  INSERT INTO items_text (rowid, source_item_id, meta_json) VALUES (NEW.item_id, NEW.source_item_id, NEW.meta_json);\n"
    "END;\n";

constexpr std::array<const char*, 3> text_triggers{"items_text_in", "items_text_out", "items_text_changed"};

bool text_index_current(SQLite::Database& db) {
    return db.tableExists("items_text") && triggers_present(db, text_triggers);
}

void fill_text_index(SQLite::Database& db) {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t items = db.execAndGet("SELECT COUNT(*) FROM items").getInt64();
    if (items == 0) return;
    log::info("Gleanfold::store", "building the catalog's text index", {{"items", items}});
    // In runs of ids, each copied by SQLite as stored (so the index holds
    // what its triggers will later give back), with a line between runs.
    SQLite::Statement run_end(db, "SELECT MAX(item_id) FROM (SELECT item_id FROM items WHERE item_id > ?1"
                                  " ORDER BY item_id LIMIT 50000)");
    SQLite::Statement add(db, "INSERT INTO items_text (rowid, source_item_id, meta_json)\n"
                              "  SELECT item_id, source_item_id, meta_json FROM items WHERE item_id > ?1 AND item_id <= ?2");
    auto last = started;
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::int64_t done = 0;
    for (;;) {
        run_end.reset();
        run_end.bind(1, from);
        if (!run_end.executeStep() || run_end.getColumn(0).isNull()) break;
        const std::int64_t to = run_end.getColumn(0).getInt64();
        add.reset();
        add.bind(1, from);
        add.bind(2, to);
        done += add.exec();
        from = to;
        if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(2)) {
            last = std::chrono::steady_clock::now();
            log::info("Gleanfold::store", "building the catalog's text index", {{"done", done}, {"of", items}});
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log::info("Gleanfold::store", "catalog text index built", {{"items", done}, {"seconds", seconds}});
}

}  // namespace

void ensure_text_index(SQLite::Database& db) {
    if (text_index_current(db)) return;
    db.exec("BEGIN IMMEDIATE");
    try {
        drop_triggers(db, text_triggers);
        db.exec("DROP TABLE IF EXISTS items_text");
        db.exec(text_index_sql);
        fill_text_index(db);
        db.exec("COMMIT");
    } catch (...) {
        db.tryExec("ROLLBACK");
        throw;
    }
}

}  // namespace gf::store
