#include "store/schema_changes.hpp"
#include "store/schema_triggers.hpp"

#include <SQLiteCpp/Statement.h>

#include <array>
#include <string>

namespace gf::store {
namespace {

// An item is logged unless it is the latest one logged: a registration or
// a record writes an item's row and its tags one after the other, which
// then cost one change, not one per row. A read tests again the item of
// the position it was exact at (listing_totals.hpp), which covers what such
// a change left out, whether or not it was committed yet when read.
#define LATEST "(SELECT item_id FROM item_changes ORDER BY seq DESC LIMIT 1)"
#define LOG_ITEM(id) "  INSERT INTO item_changes (item_id) SELECT " id " WHERE " id " IS NOT " LATEST ";\n"
// A row moved to another item changes both.
#define LOG_MOVED \
    "  INSERT INTO item_changes (item_id) SELECT OLD.item_id WHERE OLD.item_id IS NOT NEW.item_id AND OLD.item_id IS NOT " LATEST ";\n"

// Only what a filter tests: an update that leaves it as it was (a
// registration seen again, a rescore to the same score, a tag's score)
// logs nothing. The triggers name no other table than the log, so no
// rebuild of a table they watch can trip over them.
constexpr const char* change_log_sql =
    "CREATE TABLE item_changes (seq INTEGER PRIMARY KEY, item_id INTEGER NOT NULL);\n"
    "CREATE TRIGGER changed_items_in AFTER INSERT ON items BEGIN\n" LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_items_out AFTER DELETE ON items BEGIN\n" LOG_ITEM("OLD.item_id") "END;\n"
    "CREATE TRIGGER changed_items_filtered AFTER UPDATE OF item_id, source_item_id, meta_json, local_path ON items\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR OLD.source_item_id IS NOT NEW.source_item_id\n"
    "  OR OLD.meta_json IS NOT NEW.meta_json OR (OLD.local_path IS NULL) <> (NEW.local_path IS NULL) BEGIN\n"
    LOG_MOVED LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_tags_in AFTER INSERT ON tags BEGIN\n" LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_tags_out AFTER DELETE ON tags BEGIN\n" LOG_ITEM("OLD.item_id") "END;\n"
    "CREATE TRIGGER changed_tags_moved AFTER UPDATE OF item_id, tag, kind ON tags\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR OLD.tag IS NOT NEW.tag OR OLD.kind IS NOT NEW.kind BEGIN\n"
    LOG_MOVED LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_scores_in AFTER INSERT ON scores BEGIN\n" LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_scores_out AFTER DELETE ON scores BEGIN\n" LOG_ITEM("OLD.item_id") "END;\n"
    "CREATE TRIGGER changed_scores_filtered AFTER UPDATE OF item_id, domain, vuzaviz_score ON scores\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR OLD.domain IS NOT NEW.domain\n"
    "  OR OLD.vuzaviz_score IS NOT NEW.vuzaviz_score BEGIN\n"
    LOG_MOVED LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_decisions_in AFTER INSERT ON decisions BEGIN\n" LOG_ITEM("NEW.item_id") "END;\n"
    "CREATE TRIGGER changed_decisions_out AFTER DELETE ON decisions BEGIN\n" LOG_ITEM("OLD.item_id") "END;\n"
    "CREATE TRIGGER changed_decisions_filtered AFTER UPDATE OF item_id, keep ON decisions\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR (OLD.keep = 1) IS NOT (NEW.keep = 1) BEGIN\n"
    LOG_MOVED LOG_ITEM("NEW.item_id") "END;\n";

#undef LOG_MOVED
#undef LOG_ITEM
#undef LATEST

// The newest change always stays, so a new one's number is never one a
// reader has already seen.
std::string pruning_sql() {
    return "CREATE TRIGGER item_changes_pruned AFTER INSERT ON item_changes\n"
           "WHEN NEW.seq % " + std::to_string(change_log_prune_every) + " = 0 BEGIN\n"
           "  DELETE FROM item_changes WHERE seq <= NEW.seq - " + std::to_string(change_log_window) + ";\n"
           "END;\n";
}

constexpr std::array<const char*, 13> change_triggers{
    "changed_items_in",       "changed_items_out",     "changed_items_filtered",  "changed_tags_in",
    "changed_tags_out",       "changed_tags_moved",    "changed_scores_in",       "changed_scores_out",
    "changed_scores_filtered", "changed_decisions_in", "changed_decisions_out",   "changed_decisions_filtered",
    "item_changes_pruned"};

}  // namespace

void ensure_change_log(SQLite::Database& db) {
    if (db.tableExists("item_changes") && triggers_present(db, change_triggers)) return;
    db.exec("BEGIN IMMEDIATE");
    try {
        drop_triggers(db, change_triggers);
        db.exec("DROP TABLE IF EXISTS item_changes");
        db.exec(change_log_sql);
        db.exec(pruning_sql());
        db.exec("COMMIT");
    } catch (...) {
        db.tryExec("ROLLBACK");
        throw;
    }
}

}  // namespace gf::store
