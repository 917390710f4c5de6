#include "store/schema_counts.hpp"
#include "store/schema_triggers.hpp"

#include "gf/log/log.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <tuple>
#include <cstdint>
#include <string>
#include <vector>

namespace gf::store {
namespace {

// The figures the library shows at every request (the statistics, the tag
// counts, the totals of every listing whose filters are the kept flag, the
// domain, the minimum score, one tag or one material) are kept by triggers in
// the very transaction that changes what they count: counting them afresh
// walked the whole catalog, and during a run every commit made each request
// count again. A rolled-back or killed writer takes its counts with it.
// Bumped whenever the triggers change: the tables are then filled afresh and
// the triggers made again.
constexpr int counts_version = 3;

// Whether the item holds a cached file (listed), 0 for an item not there.
#define LISTED(id) "COALESCE((SELECT local_path IS NOT NULL FROM items WHERE item_id = " id "), 0)"
// What the listing's filters read of an item besides its tags and texts.
#define DOMAIN_OF(id) "COALESCE((SELECT domain FROM scores WHERE item_id = " id "), '')"
#define KEPT_OF(id) "COALESCE((SELECT keep = 1 FROM decisions WHERE item_id = " id "), 0)"
#define BUCKET_OF(id) "COALESCE((SELECT " GF_SCORE_BUCKET("vuzaviz_score") " FROM scores WHERE item_id = " id "), -2)"
// `delta` more listed items under one (domain, kept, bucket), when `when`.
#define FACET_ADD(domain, kept, bucket, delta, when)                                          \
    "  INSERT INTO counted_facets (domain, kept, bucket, listed) SELECT " domain ", " kept ", " \
    bucket ", " delta " WHERE " when                                                          \
    "\n    ON CONFLICT (domain, kept, bucket) DO UPDATE SET listed = listed + excluded.listed;\n"
#define ITEM_FACET_ADD(id, delta, when) FACET_ADD(DOMAIN_OF(id), KEPT_OF(id), BUCKET_OF(id), delta, when)
// The item's row of listed_facets, as its score and decision now are.
#define LISTED_ROW(id)                                                                                       \
    "  INSERT OR REPLACE INTO listed_facets (item_id, domain, kept, score) SELECT " id ",\n"                  \
    "    (SELECT domain FROM scores WHERE item_id = " id "), " KEPT_OF(id) ",\n"                           \
    "    (SELECT vuzaviz_score FROM scores WHERE item_id = " id ")"

constexpr const char* counts_sql =
    "CREATE TABLE counted_totals (name TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;\n"
    // items under one (tag, kind), and how many of them are listed
    "CREATE TABLE counted_tag_kinds (tag TEXT NOT NULL, kind TEXT NOT NULL, items INTEGER NOT NULL,\n"
    "  listed INTEGER NOT NULL, PRIMARY KEY (tag, kind)) WITHOUT ROWID;\n"
    // distinct items under one tag of any kind
    "CREATE TABLE counted_tags (tag TEXT PRIMARY KEY, items INTEGER NOT NULL, listed INTEGER NOT NULL) WITHOUT ROWID;\n"
    // Listed items by what the kept, domain and score filters test: the
    // score's domain ('' for none), whether the decision is keep, and the
    // score's bucket. A few thousand rows at most, so any mix of those
    // filters sums a handful of them.
    "CREATE TABLE counted_facets (domain TEXT NOT NULL, kept INTEGER NOT NULL, bucket INTEGER NOT NULL,\n"
    "  listed INTEGER NOT NULL, PRIMARY KEY (domain, kept, bucket)) WITHOUT ROWID;\n"
    // One narrow row per listed item with what those filters test (the
    // score's domain and score as stored, untyped, and whether the decision
    // is keep): the totals of a tag, a material or a text mixed with them
    // look up a row here per matching item, not an item, its score and its
    // decision in three wide tables.
    "CREATE TABLE listed_facets (item_id INTEGER PRIMARY KEY, domain, kept INTEGER NOT NULL, score);\n"
    // The tag counts read the most used tags of one kind, or of all kinds,
    // from the top of these instead of sorting the whole vocabulary.
    "CREATE INDEX counted_tag_kinds_by_use ON counted_tag_kinds(kind, items DESC, tag);\n"
    "CREATE INDEX counted_tags_by_use ON counted_tags(items DESC, tag);\n"
    "CREATE TRIGGER counted_items_in AFTER INSERT ON items BEGIN\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'items';\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'listed' AND NEW.local_path IS NOT NULL;\n"
    ITEM_FACET_ADD("NEW.item_id", "1", "NEW.local_path IS NOT NULL")
    LISTED_ROW("NEW.item_id") " WHERE NEW.local_path IS NOT NULL;\n"
    "END;\n"
    // The tags go first, while the item still says whether it was listed;
    // so do its facets, before the cascade takes its score and decision
    // (whose triggers then find it gone).
    "CREATE TRIGGER counted_items_out BEFORE DELETE ON items BEGIN\n"
    "  DELETE FROM tags WHERE item_id = OLD.item_id;\n"
    ITEM_FACET_ADD("OLD.item_id", "-1", "OLD.local_path IS NOT NULL")
    "  DELETE FROM listed_facets WHERE item_id = OLD.item_id;\n"
    "END;\n"
    "CREATE TRIGGER counted_items_gone AFTER DELETE ON items BEGIN\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'items';\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'listed' AND OLD.local_path IS NOT NULL;\n"
    "END;\n"
    "CREATE TRIGGER counted_items_listing AFTER UPDATE OF local_path ON items\n"
    "WHEN (OLD.local_path IS NULL) <> (NEW.local_path IS NULL) BEGIN\n"
    "  UPDATE counted_totals SET n = n + CASE WHEN NEW.local_path IS NULL THEN -1 ELSE 1 END WHERE name = 'listed';\n"
    "  UPDATE counted_tag_kinds SET listed = listed + CASE WHEN NEW.local_path IS NULL THEN -1 ELSE 1 END\n"
    "    WHERE (tag, kind) IN (SELECT tag, kind FROM tags WHERE item_id = NEW.item_id);\n"
    "  UPDATE counted_tags SET listed = listed + CASE WHEN NEW.local_path IS NULL THEN -1 ELSE 1 END\n"
    "    WHERE tag IN (SELECT tag FROM tags WHERE item_id = NEW.item_id);\n"
    ITEM_FACET_ADD("NEW.item_id", "CASE WHEN NEW.local_path IS NULL THEN -1 ELSE 1 END", "1")
    "  DELETE FROM listed_facets WHERE item_id = NEW.item_id AND NEW.local_path IS NULL;\n"
    LISTED_ROW("NEW.item_id") " WHERE NEW.local_path IS NOT NULL;\n"
    "END;\n"
    "CREATE TRIGGER counted_tags_in AFTER INSERT ON tags BEGIN\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'tags';\n"
    "  INSERT INTO counted_tag_kinds (tag, kind, items, listed) VALUES (NEW.tag, NEW.kind, 1, " LISTED("NEW.item_id") ")\n"
    "    ON CONFLICT (tag, kind) DO UPDATE SET items = items + 1, listed = listed + excluded.listed;\n"
    "  INSERT INTO counted_tags (tag, items, listed) SELECT NEW.tag, 1, " LISTED("NEW.item_id") "\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM tags WHERE item_id = NEW.item_id AND tag = NEW.tag AND kind <> NEW.kind)\n"
    "    ON CONFLICT (tag) DO UPDATE SET items = items + 1, listed = listed + excluded.listed;\n"
    "END;\n"
    "CREATE TRIGGER counted_tags_out AFTER DELETE ON tags BEGIN\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'tags';\n"
    "  UPDATE counted_tag_kinds SET items = items - 1, listed = listed - " LISTED("OLD.item_id") "\n"
    "    WHERE tag = OLD.tag AND kind = OLD.kind;\n"
    "  UPDATE counted_tags SET items = items - 1, listed = listed - " LISTED("OLD.item_id") "\n"
    "    WHERE tag = OLD.tag AND NOT EXISTS (SELECT 1 FROM tags WHERE item_id = OLD.item_id AND tag = OLD.tag);\n"
    "END;\n"
    // A row moved to another item, tag or kind: out of its old counts, into its new ones.
    "CREATE TRIGGER counted_tags_moved AFTER UPDATE OF item_id, tag, kind ON tags BEGIN\n"
    "  UPDATE counted_tag_kinds SET items = items - 1, listed = listed - " LISTED("OLD.item_id") "\n"
    "    WHERE tag = OLD.tag AND kind = OLD.kind;\n"
    "  INSERT INTO counted_tag_kinds (tag, kind, items, listed) VALUES (NEW.tag, NEW.kind, 1, " LISTED("NEW.item_id") ")\n"
    "    ON CONFLICT (tag, kind) DO UPDATE SET items = items + 1, listed = listed + excluded.listed;\n"
    "  UPDATE counted_tags SET items = items - 1, listed = listed - " LISTED("OLD.item_id") "\n"
    "    WHERE tag = OLD.tag AND NOT EXISTS (SELECT 1 FROM tags WHERE item_id = OLD.item_id AND tag = OLD.tag);\n"
    "  INSERT INTO counted_tags (tag, items, listed) SELECT NEW.tag, 1, " LISTED("NEW.item_id") "\n"
    "    WHERE NOT (OLD.item_id = NEW.item_id AND OLD.tag = NEW.tag)\n"
    "      AND (SELECT COUNT(*) FROM tags WHERE item_id = NEW.item_id AND tag = NEW.tag) = 1\n"
    "    ON CONFLICT (tag) DO UPDATE SET items = items + 1, listed = listed + excluded.listed;\n"
    "END;\n"
    // A score row is its item's only one (keyed by the item): before it the
    // item counted as without domain and score.
    "CREATE TRIGGER counted_scores_in AFTER INSERT ON scores BEGIN\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'scored';\n"
    FACET_ADD("''", KEPT_OF("NEW.item_id"), "-2", "-1", LISTED("NEW.item_id"))
    FACET_ADD("COALESCE(NEW.domain, '')", KEPT_OF("NEW.item_id"), GF_SCORE_BUCKET("NEW.vuzaviz_score"), "1",
              LISTED("NEW.item_id"))
    "  UPDATE listed_facets SET domain = NEW.domain, score = NEW.vuzaviz_score WHERE item_id = NEW.item_id;\n"
    "END;\n"
    "CREATE TRIGGER counted_scores_out AFTER DELETE ON scores BEGIN\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'scored';\n"
    FACET_ADD("COALESCE(OLD.domain, '')", KEPT_OF("OLD.item_id"), GF_SCORE_BUCKET("OLD.vuzaviz_score"), "-1",
              LISTED("OLD.item_id"))
    FACET_ADD("''", KEPT_OF("OLD.item_id"), "-2", "1", LISTED("OLD.item_id"))
    "  UPDATE listed_facets SET domain = NULL, score = NULL WHERE item_id = OLD.item_id;\n"
    "END;\n"
    // The exact score, also where its bucket stays.
    "CREATE TRIGGER counted_scores_listing AFTER UPDATE OF item_id, domain, vuzaviz_score ON scores BEGIN\n"
    "  UPDATE listed_facets SET domain = NULL, score = NULL WHERE item_id = OLD.item_id AND OLD.item_id IS NOT NEW.item_id;\n"
    "  UPDATE listed_facets SET domain = NEW.domain, score = NEW.vuzaviz_score WHERE item_id = NEW.item_id;\n"
    "END;\n"
    // As the old row gone and the new one come, whichever items they are.
    "CREATE TRIGGER counted_scores_facets AFTER UPDATE OF item_id, domain, vuzaviz_score ON scores\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR OLD.domain IS NOT NEW.domain\n"
    "  OR " GF_SCORE_BUCKET("OLD.vuzaviz_score") " IS NOT " GF_SCORE_BUCKET("NEW.vuzaviz_score") " BEGIN\n"
    FACET_ADD("COALESCE(OLD.domain, '')", KEPT_OF("OLD.item_id"), GF_SCORE_BUCKET("OLD.vuzaviz_score"), "-1",
              LISTED("OLD.item_id"))
    FACET_ADD("''", KEPT_OF("OLD.item_id"), "-2", "1", LISTED("OLD.item_id"))
    FACET_ADD("''", KEPT_OF("NEW.item_id"), "-2", "-1", LISTED("NEW.item_id"))
    FACET_ADD("COALESCE(NEW.domain, '')", KEPT_OF("NEW.item_id"), GF_SCORE_BUCKET("NEW.vuzaviz_score"), "1",
              LISTED("NEW.item_id"))
    "END;\n"
    "CREATE TRIGGER counted_decisions_in AFTER INSERT ON decisions BEGIN\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'decided';\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'kept' AND NEW.keep = 1;\n"
    FACET_ADD(DOMAIN_OF("NEW.item_id"), "0", BUCKET_OF("NEW.item_id"), "-1", "NEW.keep = 1 AND " LISTED("NEW.item_id"))
    FACET_ADD(DOMAIN_OF("NEW.item_id"), "1", BUCKET_OF("NEW.item_id"), "1", "NEW.keep = 1 AND " LISTED("NEW.item_id"))
    "  UPDATE listed_facets SET kept = 1 WHERE item_id = NEW.item_id AND NEW.keep = 1;\n"
    "END;\n"
    "CREATE TRIGGER counted_decisions_out AFTER DELETE ON decisions BEGIN\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'decided';\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'kept' AND OLD.keep = 1;\n"
    FACET_ADD(DOMAIN_OF("OLD.item_id"), "1", BUCKET_OF("OLD.item_id"), "-1", "OLD.keep = 1 AND " LISTED("OLD.item_id"))
    FACET_ADD(DOMAIN_OF("OLD.item_id"), "0", BUCKET_OF("OLD.item_id"), "1", "OLD.keep = 1 AND " LISTED("OLD.item_id"))
    "  UPDATE listed_facets SET kept = 0 WHERE item_id = OLD.item_id;\n"
    "END;\n"
    "CREATE TRIGGER counted_decisions_keep AFTER UPDATE OF keep ON decisions\n"
    "WHEN (OLD.keep = 1) IS NOT (NEW.keep = 1) BEGIN\n"
    "  UPDATE counted_totals SET n = n + CASE WHEN NEW.keep = 1 THEN 1 ELSE -1 END WHERE name = 'kept';\n"
    "END;\n"
    "CREATE TRIGGER counted_decisions_facets AFTER UPDATE OF item_id, keep ON decisions\n"
    "WHEN OLD.item_id IS NOT NEW.item_id OR (OLD.keep = 1) IS NOT (NEW.keep = 1) BEGIN\n"
    FACET_ADD(DOMAIN_OF("OLD.item_id"), "1", BUCKET_OF("OLD.item_id"), "-1", "OLD.keep = 1 AND " LISTED("OLD.item_id"))
    FACET_ADD(DOMAIN_OF("OLD.item_id"), "0", BUCKET_OF("OLD.item_id"), "1", "OLD.keep = 1 AND " LISTED("OLD.item_id"))
    FACET_ADD(DOMAIN_OF("NEW.item_id"), "0", BUCKET_OF("NEW.item_id"), "-1", "NEW.keep = 1 AND " LISTED("NEW.item_id"))
    FACET_ADD(DOMAIN_OF("NEW.item_id"), "1", BUCKET_OF("NEW.item_id"), "1", "NEW.keep = 1 AND " LISTED("NEW.item_id"))
    "  UPDATE listed_facets SET kept = 0 WHERE item_id = OLD.item_id AND OLD.item_id IS NOT NEW.item_id;\n"
    "  UPDATE listed_facets SET kept = COALESCE(NEW.keep = 1, 0) WHERE item_id = NEW.item_id;\n"
    "END;\n"
    "CREATE TRIGGER counted_embeddings_in AFTER INSERT ON embeddings BEGIN\n"
    "  UPDATE counted_totals SET n = n + 1 WHERE name = 'embeddings';\n"
    "END;\n"
    "CREATE TRIGGER counted_embeddings_out AFTER DELETE ON embeddings BEGIN\n"
    "  UPDATE counted_totals SET n = n - 1 WHERE name = 'embeddings';\n"
    "END;\n";

#undef LISTED_ROW
#undef ITEM_FACET_ADD
#undef FACET_ADD
#undef BUCKET_OF
#undef KEPT_OF
#undef DOMAIN_OF
#undef LISTED

constexpr std::array<const char*, 17> count_triggers{
    "counted_items_in",      "counted_items_out",      "counted_items_gone",       "counted_items_listing",
    "counted_tags_in",       "counted_tags_out",       "counted_tags_moved",       "counted_scores_in",
    "counted_scores_out",    "counted_scores_facets",  "counted_scores_listing",  "counted_decisions_in",     "counted_decisions_out",
    "counted_decisions_keep", "counted_decisions_facets", "counted_embeddings_in", "counted_embeddings_out"};

constexpr std::array<const char*, 5> count_tables{"counted_totals", "counted_tag_kinds", "counted_tags",
                                                  "counted_facets", "listed_facets"};

bool counts_current(SQLite::Database& db) {
    for (const char* table : count_tables)
        if (!db.tableExists(table)) return false;
    SQLite::Statement version(db, "SELECT n FROM counted_totals WHERE name = 'version'");
    if (!version.executeStep() || version.getColumn(0).getInt64() != counts_version) return false;
    // Dropping a table drops its triggers (the tags table's rebuild does).
    return triggers_present(db, count_triggers);
}

// Which items are listed: their ids in order, and a bit each by id where the
// ids are dense (as the catalog's own are), for the tag pass to look up.
class ListedItems {
public:
    explicit ListedItems(SQLite::Database& db) {
        // From the listing's index, which holds exactly these.
        SQLite::Statement st(db, "SELECT item_id FROM items WHERE local_path IS NOT NULL ORDER BY item_id");
        while (st.executeStep()) ids_.push_back(st.getColumn(0).getInt64());
        const std::int64_t max_id = ids_.empty() ? 0 : ids_.back();
        dense_ = !ids_.empty() && ids_.front() >= 0 && max_id <= 4 * static_cast<std::int64_t>(ids_.size()) + (1 << 20);
        if (dense_) {
            bits_.assign(static_cast<std::size_t>(max_id) + 1, false);
            for (auto id : ids_) bits_[static_cast<std::size_t>(id)] = true;
        }
    }
    bool contains(std::int64_t id) const {
        if (dense_) return id >= 0 && static_cast<std::uint64_t>(id) < bits_.size() && bits_[static_cast<std::size_t>(id)];
        return std::binary_search(ids_.begin(), ids_.end(), id);
    }
    const std::vector<std::int64_t>& ids() const { return ids_; }
    std::int64_t count() const { return static_cast<std::int64_t>(ids_.size()); }

private:
    bool dense_ = false;
    std::vector<bool> bits_;
    std::vector<std::int64_t> ids_;
};

// The listed items' rows, in id order, each joined to its score and
// decision by key in that same order (so the lookups read pages in turn,
// not at random); then their counts by (domain, kept, bucket) from them.
void fill_facets(SQLite::Database& db) {
    db.exec("INSERT INTO listed_facets (item_id, domain, kept, score)\n"
            "  SELECT i.item_id, s.domain, COALESCE(d.keep = 1, 0), s.vuzaviz_score\n"
            "  FROM items i LEFT JOIN scores s ON s.item_id = i.item_id LEFT JOIN decisions d ON d.item_id = i.item_id\n"
            "  WHERE i.local_path IS NOT NULL ORDER BY i.item_id");
    db.exec("INSERT INTO counted_facets (domain, kept, bucket, listed)\n"
            "  SELECT COALESCE(domain, ''), kept, " GF_SCORE_BUCKET("score") ", COUNT(*) FROM listed_facets GROUP BY 1, 2, 3");
}

// Logs how far a long fill has come, every few seconds.
class Progress {
public:
    Progress(const char* step, std::int64_t of) : step_(step), of_(of) {}
    void at(std::int64_t done) {
        if ((done & 0xFFFF) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(2)) return;
        last_ = now;
        if (of_ > 0)
            log::info("Gleanfold::store", "building catalog counts", {{"step", step_}, {"done", done}, {"about", of_}});
        else
            log::info("Gleanfold::store", "building catalog counts", {{"step", step_}, {"done", done}});
    }

private:
    const char* step_;
    std::int64_t of_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The tag counts in one pass over the tag index, in its (tag, kind, item)
// order: both count tables are then written in their key order, and whether
// an item is listed is a bit looked up, not a row read for each tag row (a
// join read a random page of the items table per tag row: 52 s at a
// million items).
// Gives the number of tag rows.
std::int64_t fill_tag_counts(SQLite::Database& db, const ListedItems& listed, std::int64_t about) {
    SQLite::Statement rows(db, "SELECT tag, kind, item_id FROM tags ORDER BY tag, kind, item_id");
    SQLite::Statement by_kind(db, "INSERT INTO counted_tag_kinds (tag, kind, items, listed) VALUES (?1, ?2, ?3, ?4)");
    SQLite::Statement by_tag(db, "INSERT INTO counted_tags (tag, items, listed) VALUES (?1, ?2, ?3)");
    Progress progress("tags", about);
    std::string tag, kind;
    bool open = false;
    std::int64_t kind_items = 0, kind_listed = 0;
    std::vector<std::int64_t> tag_items;  // the tag's items, a sorted run per kind
    std::size_t runs = 0;
    auto end_kind = [&] {
        by_kind.bind(1, tag);
        by_kind.bind(2, kind);
        by_kind.bind(3, kind_items);
        by_kind.bind(4, kind_listed);
        by_kind.exec();
        by_kind.reset();
        kind_items = kind_listed = 0;
        ++runs;
    };
    auto end_tag = [&] {
        // Under one kind (nearly always) its items are distinct already.
        if (runs > 1) {
            std::sort(tag_items.begin(), tag_items.end());
            tag_items.erase(std::unique(tag_items.begin(), tag_items.end()), tag_items.end());
        }
        std::int64_t n_listed = 0;
        for (auto id : tag_items) n_listed += listed.contains(id) ? 1 : 0;
        by_tag.bind(1, tag);
        by_tag.bind(2, static_cast<std::int64_t>(tag_items.size()));
        by_tag.bind(3, n_listed);
        by_tag.exec();
        by_tag.reset();
        tag_items.clear();
        runs = 0;
    };
    std::int64_t done = 0;
    while (rows.executeStep()) {
        const auto t = rows.getColumn(0);
        const auto k = rows.getColumn(1);
        const std::int64_t id = rows.getColumn(2).getInt64();
        const std::string_view tv(static_cast<const char*>(t.getBlob()), static_cast<std::size_t>(t.getBytes()));
        const std::string_view kv(static_cast<const char*>(k.getBlob()), static_cast<std::size_t>(k.getBytes()));
        if (!open || tv != tag) {
            if (open) {
                end_kind();
                end_tag();
            }
            tag.assign(tv);
            kind.assign(kv);
            open = true;
        } else if (kv != kind) {
            end_kind();
            kind.assign(kv);
        }
        ++kind_items;
        kind_listed += listed.contains(id) ? 1 : 0;
        tag_items.push_back(id);
        progress.at(++done);
    }
    if (open) {
        end_kind();
        end_tag();
    }
    return done;
}

void fill_counts(SQLite::Database& db) {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t items = db.execAndGet("SELECT COUNT(*) FROM items").getInt64();
    // A new catalog has nothing to count, and nothing to say about it.
    const bool say = items > 0;
    // The tag rows are counted by their pass; how many there are about is
    // in the planner's statistics, when there are any.
    std::int64_t about = 0;
    if (db.tableExists("sqlite_stat1")) {
        SQLite::Statement stat(db, "SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE idx = 'idx_tags_tag_kind_item'");
        if (stat.executeStep()) about = stat.getColumn(0).getInt64();
    }
    if (say) log::info("Gleanfold::store", "building catalog counts", {{"items", items}});
    ListedItems listed(db);
    SQLite::Statement total(db, "INSERT INTO counted_totals (name, n) VALUES (?1, ?2)");
    auto put = [&](const char* name, std::int64_t n) {
        total.bind(1, name);
        total.bind(2, n);
        total.exec();
        total.reset();
    };
    put("items", items);
    put("listed", listed.count());
    put("scored", db.execAndGet("SELECT COUNT(*) FROM scores").getInt64());
    put("decided", db.execAndGet("SELECT COUNT(*) FROM decisions").getInt64());
    put("kept", db.execAndGet("SELECT COUNT(*) FROM decisions WHERE keep = 1").getInt64());
    put("embeddings", db.execAndGet("SELECT COUNT(*) FROM embeddings").getInt64());
    put("version", counts_version);
    if (say) log::info("Gleanfold::store", "building catalog counts", {{"step", "listing filters"}, {"listed", listed.count()}});
    fill_facets(db);
    if (say) log::info("Gleanfold::store", "building catalog counts", {{"step", "tags"}, {"about", about}});
    put("tags", fill_tag_counts(db, listed, about));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (say) log::info("Gleanfold::store", "catalog counts built", {{"items", items}, {"seconds", seconds}});
}

}  // namespace

void drop_count_triggers(SQLite::Database& db) {
    drop_triggers(db, count_triggers);
}

// Made afresh (tables, triggers, counts) in one transaction, so a catalog
// never holds counts that its triggers do not keep.
void ensure_counts(SQLite::Database& db) {
    if (counts_current(db)) return;
    db.exec("BEGIN IMMEDIATE");
    try {
        drop_count_triggers(db);
        for (const char* table : count_tables) db.exec(std::string("DROP TABLE IF EXISTS ") + table);
        db.exec(counts_sql);
        fill_counts(db);
        db.exec("COMMIT");
    } catch (...) {
        db.tryExec("ROLLBACK");
        throw;
    }
}

}  // namespace gf::store
