#include "store/schema.hpp"

#include "gf/log/log.hpp"
#include "store/schema_changes.hpp"
#include "store/schema_counts.hpp"
#include "store/schema_text.hpp"

#include <SQLiteCpp/Statement.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace gf::store {
namespace {

// The tags table is keyed by its primary key alone (WITHOUT ROWID): with a
// row id, every tag row went into two trees, the table and its key's index,
// which cost every commit that writes tags one more page and every tag row
// one more tree insert.
#define TAGS_TABLE                                                   \
    " (\n"                                                          \
    "  item_id INTEGER NOT NULL,\n"                                 \
    "  tag     TEXT NOT NULL,\n"                                    \
    "  kind    TEXT NOT NULL DEFAULT 'source',\n"                   \
    "  score   REAL,\n"                                             \
    "  PRIMARY KEY (item_id, tag, kind),\n"                         \
    "  FOREIGN KEY (item_id) REFERENCES items(item_id) ON DELETE CASCADE\n" \
    ") WITHOUT ROWID"

constexpr const char* schema_sql = R"SQL(
CREATE TABLE IF NOT EXISTS items (
  item_id        INTEGER PRIMARY KEY,
  source         TEXT NOT NULL,
  source_item_id TEXT NOT NULL UNIQUE,
  image_url      TEXT,
  served_url     TEXT,
  is_thumbnail   INTEGER NOT NULL DEFAULT 0,
  sha256         TEXT,
  ext            TEXT,
  phash          TEXT,
  width          INTEGER,
  height         INTEGER,
  local_path     TEXT,
  meta_json      TEXT,
  first_seen     INTEGER NOT NULL,
  last_seen      INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_items_sha ON items(sha256);
-- No statement looks items up by perceptual hash or by source: each of these
-- indexes only cost every item one more page written per commit, a random
-- one for the hash.
DROP INDEX IF EXISTS idx_items_phash;
DROP INDEX IF EXISTS idx_items_src;
-- The library listing ends in ORDER BY i.last_seen DESC with LIMIT/OFFSET;
-- without this index every page is a full scan plus a full sort of the whole
-- catalog, on the one connection every other catalog user waits for. It
-- holds the listed items (those with a cached file, as every listing asks)
-- in page order, read from its end. The index on last_seen alone it replaces
-- served no statement this one does not, and cost every registration one
-- more page written. Ascending, a new item's entry goes at the end of the
-- index, where a full page is left as it is and the entry starts the next:
-- in descending order it went at the front, where every split left two
-- half-empty pages, the index took twice the pages and each registration
-- wrote two or three of them. The path is not in it: the totals it served
-- are kept by the triggers below, and with the path an entry took some 90
-- bytes instead of 15, so a page deep in the listing read six times the
-- pages, all again after each commit.
CREATE INDEX IF NOT EXISTS idx_items_listed_seen ON items(last_seen, item_id)
  WHERE local_path IS NOT NULL;
DROP INDEX IF EXISTS idx_items_listed_by_seen;
DROP INDEX IF EXISTS idx_items_listed;
DROP INDEX IF EXISTS idx_items_seen;

)SQL" "CREATE TABLE IF NOT EXISTS tags" TAGS_TABLE R"SQL(;
-- The tag counts and the tag and material filters read only these columns:
-- with them the counts are one pass over an index and the filters' totals a
-- range of it, instead of a lookup in the table per tag row. Every tag row
-- written lands on a random page of each index on the tag, so there is one
-- such index for all rows; the items' own source tags, nearly all of the
-- rows, stay out of the one that serves the counts of the other kinds. The
-- indexes these replace are dropped: each cost every tag row one more random
-- page written per commit.
CREATE INDEX IF NOT EXISTS idx_tags_tag_kind_item ON tags(tag, kind, item_id);
CREATE INDEX IF NOT EXISTS idx_tags_other_kinds ON tags(kind, tag, item_id) WHERE kind <> 'source';
DROP INDEX IF EXISTS idx_tags_tag;
DROP INDEX IF EXISTS idx_tags_tag_item;
DROP INDEX IF EXISTS idx_tags_kind_tag;

CREATE TABLE IF NOT EXISTS scores (
  item_id             INTEGER PRIMARY KEY,
  model_version       TEXT,
  vuzaviz_score       REAL,
  probe               REAL,
  clip                REAL,
  heuristic           REAL,
  region_score        REAL,
  region_coverage     REAL,
  region_json         TEXT,
  domain              TEXT,
  domain_conf         REAL,
  components_json     TEXT,
  updated             INTEGER,
  aesthetic           REAL,
  stone_material_conf REAL,
  class_json          TEXT,
  materials_json      TEXT,
  FOREIGN KEY (item_id) REFERENCES items(item_id) ON DELETE CASCADE
);
-- The listing's score totals are kept per thousandth of the score; the
-- items of the threshold's own thousandth are read from this.
CREATE INDEX IF NOT EXISTS idx_scores_score ON scores(vuzaviz_score) WHERE vuzaviz_score IS NOT NULL;
DROP INDEX IF EXISTS idx_scores_vuzaviz;
CREATE INDEX IF NOT EXISTS idx_scores_domain ON scores(domain);

CREATE TABLE IF NOT EXISTS decisions (
  item_id INTEGER PRIMARY KEY,
  keep    INTEGER NOT NULL,
  manual  INTEGER NOT NULL DEFAULT 0,
  reasons TEXT,
  run_id  TEXT,
  ts      INTEGER NOT NULL,
  FOREIGN KEY (item_id) REFERENCES items(item_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS runs (
  run_id      TEXT PRIMARY KEY,
  dork        TEXT,
  config_json TEXT,
  stats_json  TEXT,
  started     INTEGER,
  finished    INTEGER
);

CREATE TABLE IF NOT EXISTS embeddings (
  sha256 TEXT NOT NULL,
  model  TEXT NOT NULL,
  dim    INTEGER NOT NULL,
  vec    BLOB NOT NULL,
  PRIMARY KEY (sha256, model)
);

-- Presets live here on the server, not in browser storage: a preset saved on
-- one device (a desktop) is there on every other device that opens the UI
-- (a phone), and switching pages or modes can never lose it.
CREATE TABLE IF NOT EXISTS presets (
  name        TEXT PRIMARY KEY,
  mode        TEXT NOT NULL DEFAULT 'vuzaviz',
  config_json TEXT NOT NULL,
  updated     INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS cursors (
  source     TEXT NOT NULL,
  query_key  TEXT NOT NULL,
  high_water TEXT,
  updated    INTEGER,
  PRIMARY KEY (source, query_key)
);
)SQL";

// Without these a cache hit could not reproduce the nsfw, photo, aesthetic
// and stone-material rejections of a fresh worker pass.
constexpr std::array<std::pair<const char*, const char*>, 4> score_cache_columns{{
    {"aesthetic", "REAL"},
    {"stone_material_conf", "REAL"},
    {"class_json", "TEXT"},
    {"materials_json", "TEXT"},
}};

// A catalog of an earlier version has the tags table with a row id. It is
// rebuilt once, in one transaction (a crash or a full disk leaves it as it
// was, and the catalog works either way); the indexes on it are made again
// by the schema afterwards.
void rebuild_tags_by_key(SQLite::Database& db) {
    if (!db.tableExists("tags")) return;
    // (A statement still open would keep the old table from being dropped.)
    if (db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_autoindex_tags_1'").getInt() == 0)
        return;
    try {
        db.exec("BEGIN IMMEDIATE");
        db.exec("CREATE TABLE tags_by_key" TAGS_TABLE);
        db.exec("INSERT INTO tags_by_key (item_id, tag, kind, score) SELECT item_id, tag, kind, score FROM tags");
        drop_count_triggers(db);  // made again with the counts below
        db.exec("DROP TABLE tags");
        db.exec("ALTER TABLE tags_by_key RENAME TO tags");
        db.exec("COMMIT");
    } catch (const SQLite::Exception& e) {
        db.tryExec("ROLLBACK");
        log::warn("Gleanfold::store", "tags table not rebuilt; kept as it was", {{"error", std::string(e.what())}});
    }
}

}  // namespace

void apply_schema(SQLite::Database& db) {
    rebuild_tags_by_key(db);
    db.exec(schema_sql);
    std::set<std::string> have;
    SQLite::Statement info(db, "PRAGMA table_info(scores)");
    while (info.executeStep()) have.insert(info.getColumn(1).getString());
    for (const auto& [name, type] : score_cache_columns) {
        if (have.contains(name)) continue;
        db.exec(std::string("ALTER TABLE scores ADD COLUMN ") + name + " " + type);
    }
    ensure_counts(db);
    ensure_text_index(db);
    ensure_change_log(db);
}

bool planner_statistics_stale(SQLite::Database& db) {
    bool stale = !db.tableExists("sqlite_stat1");
    if (!stale) {
        // A partial index may hold no row (no tag of another kind yet), and
        // the statistics then have none for it however often rebuilt.
        SQLite::Statement missing(db,
                                  "SELECT COUNT(*) FROM sqlite_master m WHERE m.type='index' AND m.name LIKE 'idx%'"
                                  " AND m.sql NOT LIKE '% WHERE %'"
                                  " AND m.tbl_name IN (SELECT tbl FROM sqlite_stat1)"
                                  " AND m.name NOT IN (SELECT idx FROM sqlite_stat1 WHERE idx IS NOT NULL)");
        missing.executeStep();
        stale = missing.getColumn(0).getInt64() > 0;
    }
    if (!stale) {
        // The source id's unique index holds one entry per item.
        SQLite::Statement seen(db,
                               "SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE idx='sqlite_autoindex_items_1'");
        std::int64_t analysed = seen.executeStep() ? seen.getColumn(0).getInt64() : 0;
        std::int64_t now = db.execAndGet("SELECT COUNT(*) FROM items").getInt64();
        stale = now > 2 * analysed || 2 * now < analysed;
    }
    return stale;
}

void refresh_planner_statistics(SQLite::Database& db) {
    // Without statistics the planner takes a two-valued column such as the
    // domain for a selective one and sorts half the catalog for one page.
    // They go stale as the catalog grows, so they are rebuilt at open when
    // an index has none yet or the catalog has doubled or halved since.
    if (planner_statistics_stale(db)) db.exec("ANALYZE");
}

}  // namespace gf::store
