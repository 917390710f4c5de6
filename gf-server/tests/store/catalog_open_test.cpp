/*
 * Checks what opening a catalog does with each kind of path it may meet: a missing folder, an
 * older schema, a file that is no database, and a path that cannot be used. The CatalogTest cases
 * start from the fixture's open catalog, while the CatalogOpen cases make their own under a
 * temporary folder and drop it at the end of an inner scope before opening the same path again.
 * Results are read back through raw SQL, the statistics or the captured console output.
 */
#include "catalog_fixture.hpp"
#include "store/catalog_stats.hpp"
#include "store/scores.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <boost/json.hpp>

#include <set>
#include <stdexcept>

namespace gf::store::test {
namespace {

// Collects the first column of each row into a set, so row order does not matter and a comparison
// fails on an extra name as well as on a missing one.
std::set<std::string> names_of(SQLite::Database& db, const std::string& sql) {
    std::set<std::string> out;
    SQLite::Statement st(db, sql);
    while (st.executeStep()) out.insert(st.getColumn(0).getString());
    return out;
}

TEST_F(CatalogTest, FreshCatalogHasFullSchemaAndPragmas) {
    auto guard = lock_catalog(*catalog);
    auto& db = guard.db();
    // The whole set is compared, so a table added to the schema has to be added here too. SQLite's
    // own sqlite_ tables are filtered out.
    EXPECT_EQ(names_of(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
              (std::set<std::string>{"items", "tags", "scores", "decisions", "runs", "embeddings", "presets", "cursors",
                                     "counted_totals", "counted_tag_kinds", "counted_tags", "counted_facets", "listed_facets",
                                     "item_changes",
                                     // the text index and its own tables
                                     "items_text", "items_text_config", "items_text_data", "items_text_idx"}));
    // The idx_ prefix leaves out the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY,
    // which are named sqlite_autoindex_.
    EXPECT_EQ(names_of(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
              (std::set<std::string>{"idx_items_sha", "idx_items_listed_seen",
                                     "idx_tags_tag_kind_item", "idx_tags_other_kinds", "idx_scores_domain",
                                     "idx_scores_score"}));
    // WAL mode is stored in the database file, but synchronous and foreign_keys belong to a
    // connection, so those two hold only for the one this guard gives.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
    EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    // The writer waits through a handler of its own that a stopped writer
    // can cut short (lock_waits_test); the readers keep SQLite's.
    {
        // Taken while this thread still holds the catalog lock: a read that needed the same lock
        // would hang here.
        auto reader = read_catalog(*catalog);
        EXPECT_EQ(reader.db().execAndGet("PRAGMA busy_timeout").getInt(), 5000);
    }
    auto score_columns = names_of(db, "SELECT name FROM pragma_table_info('scores')");
    for (const char* c : {"model_version", "vuzaviz_score", "components_json", "updated", "aesthetic",
                          "stone_material_conf", "class_json", "materials_json"})
        EXPECT_TRUE(score_columns.contains(c)) << c;
}

TEST(CatalogOpen, CreatesMissingFolderAndReopensUnchanged) {
    gf::test::TempDir dir("gf-store");
    auto path = dir.path() / "a" / "b" / "catalog.db";
    {
        auto c = open_catalog(path);
        ASSERT_TRUE(c) << c.error();
        FetchedItem f{.source = "kemono", .source_item_id = "kemono:1", .sha256 = "s", .local_path = "/x/s.png"};
        f.tags = {{"cat", std::nullopt}};
        // The result is not checked here; a failed registration shows as zero items after the
        // reopen.
        register_item(**c, f);
    }
    auto again = open_catalog(path);
    ASSERT_TRUE(again) << again.error();
    auto stats = catalog_stats(**again);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->items, 1);
    EXPECT_EQ(stats->tags, 1);
}

TEST(CatalogOpen, OlderCatalogGainsScoreCacheColumns) {
    gf::test::TempDir dir("gf-store");
    auto path = dir.path() / "catalog.db";
    {
        SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // These scores have no aesthetic, stone_material_conf, class_json or materials_json
        // column. The first item inserted gets item_id 1, which the scores row refers to.
        old.exec(
            "CREATE TABLE items (item_id INTEGER PRIMARY KEY, source TEXT NOT NULL, source_item_id TEXT NOT NULL UNIQUE,"
            " image_url TEXT, served_url TEXT, is_thumbnail INTEGER NOT NULL DEFAULT 0, sha256 TEXT, ext TEXT, phash TEXT,"
            " width INTEGER, height INTEGER, local_path TEXT, meta_json TEXT, first_seen INTEGER NOT NULL,"
            " last_seen INTEGER NOT NULL);"
            "CREATE TABLE scores (item_id INTEGER PRIMARY KEY, model_version TEXT, vuzaviz_score REAL, probe REAL,"
            " clip REAL, heuristic REAL, region_score REAL, region_coverage REAL, region_json TEXT, domain TEXT,"
            " domain_conf REAL, components_json TEXT, updated INTEGER,"
            " FOREIGN KEY (item_id) REFERENCES items(item_id) ON DELETE CASCADE);"
            "INSERT INTO items (source, source_item_id, sha256, first_seen, last_seen) VALUES ('k','k:1','abc',1,1);"
            "INSERT INTO scores (item_id, model_version, vuzaviz_score) VALUES (1,'m1',0.5);");
    }
    for (int round = 0; round < 2; ++round) {  // the upgrade is idempotent
        auto c = open_catalog(path);
        ASSERT_TRUE(c) << c.error();
        auto hit = cached_scores(**c, "k:1", "m1");
        ASSERT_TRUE(hit);
        // The old row must survive the upgrade. 0.5 is exact in binary, so plain equality works,
        // and the columns the row never had must come back empty.
        EXPECT_EQ(hit->scores.vuzaviz_score, 0.5);
        EXPECT_FALSE(hit->scores.aesthetic);
        EXPECT_FALSE(hit->scores.class_json);
    }
}

TEST(CatalogOpen, FailuresCarryPathAndReason) {
    gf::test::TempDir dir("gf-store");
    auto junk = dir.path() / "junk.db";
    // The file must have content: SQLite takes an empty file for a new, empty database and would
    // open it.
    gf::test::write_file(junk, std::string(4096, 'x'));
    auto r = open_catalog_at_startup(junk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot open catalog " + junk.string() + ": file is not a database");

    // The explicit length of 11 keeps the NUL and what follows it; without it the string would end
    // at "bad".
    auto nul = std::filesystem::path(std::string("bad\0name.db", 11));
    auto n = open_catalog(nul);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().find("NUL"), std::string::npos);

    // The bytes ff and fe never occur in UTF-8, though a POSIX file name may hold them.
    auto invalid = open_catalog(dir.path() / std::string("\xff\xfe.db"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "path is not valid Unicode");
}

TEST(CatalogOpen, StartupReportsCounts) {
    gf::test::TempDir dir("gf-store");
    ::testing::internal::CaptureStdout();
    auto c = open_catalog_at_startup(dir.path() / "catalog.db");
    // The capture ends before the ASSERT, which returns from the test on failure and would leave
    // the console captured.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c) << c.error();
    EXPECT_NE(out.find("catalog ready items=0 scored=0 decided=0"), std::string::npos) << out;
}

TEST_F(CatalogTest, PoisonedLockIsLoggedAndStillServes) {
    try {
        auto guard = lock_catalog(*catalog);
        // The guard is destroyed while this exception unwinds the stack, and that leaves the
        // catalog poisoned.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(catalog->poisoned());
    // The second round shows that recovering does not silence the error: it is logged again at the
    // next use.
    for (int i = 0; i < 2; ++i) {
        ::testing::internal::CaptureStdout();
        auto stats = catalog_stats(*catalog);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(stats);
        EXPECT_NE(out.find("ERROR catalog mutex was poisoned by an earlier panic; recovering"), std::string::npos) << out;
    }
}

TEST(CatalogStatsJson, KeysInByteOrder) {
    // Six different values, so two swapped fields would show. Boost.JSON keeps insertion order, so
    // the sorted keys come from the serializer.
    CatalogStats s{.items = 1, .scored = 2, .decided = 3, .kept = 4, .tags = 5, .embeddings = 6};
    EXPECT_EQ(boost::json::serialize(serialize_catalog_stats(s)),
              R"({"decided":3,"embeddings":6,"items":1,"kept":4,"scored":2,"tags":5})");
}

TEST_F(CatalogTest, StatsCountRows) {
    auto a = add_item("k:1", "s1", {"a", "b", "c"});
    add_item("k:2", "s2");
    ItemOutcome reject{.source_item_id = "k:2", .model_version = "m", .keep = false, .reasons = "low"};
    record_outcome(*catalog, reject);
    // The values go in by position, so this breaks if the embeddings table gains a column.
    exec("INSERT INTO embeddings VALUES ('s1','m',2,x'0000')");
    auto s = catalog_stats(*catalog);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->items, 2);
    // Recording the rejection adds a decision but no scores row, and keep = false leaves kept at
    // 0.
    EXPECT_EQ(s->scored, 0);
    EXPECT_EQ(s->decided, 1);
    EXPECT_EQ(s->kept, 0);
    EXPECT_EQ(s->tags, 3);
    EXPECT_EQ(s->embeddings, 1);
    (void)a;
}

}  // namespace
}  // namespace gf::store::test
