// The statistics, tag counts and listing totals the catalog keeps counted,
// against the statements that count them afresh, after every kind of write:
// ours, another program's, and one killed before its commit.
#include "catalog_fixture.hpp"
#include "store/catalog_stats.hpp"
#include "store/library.hpp"
#include "store/scores.hpp"
#include "store/user_tags.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gf::store::test {
namespace {

class CountsTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        const char* words[] = {"stone", "marble", "angel", "ruin"};
        for (int i = 0; i < 24; ++i) {
            auto id = add_item("kemono:" + std::to_string(i), "s" + std::to_string(i), {words[i % 4], words[(i * 3 + 1) % 4]});
            ids.push_back(id);
            if (i % 3 == 0) continue;
            ItemOutcome o;
            o.source_item_id = "kemono:" + std::to_string(i);
            o.model_version = "m";
            o.store_scores = i % 2 == 0;
            // Scores on and between the score filter's thresholds below.
            o.scores.vuzaviz_score = static_cast<float>(i % 7) * 0.15f;
            o.scores.domain = i % 2 ? "Sculpture" : "Other";
            if (i % 4 == 1) o.materials = {{"Marble", 0.5}, {"Stone", 0.4}};
            o.keep = i % 2 == 0;
            ASSERT_TRUE(record_outcome(*catalog, o));
        }
    }

    using Counts = std::vector<std::pair<std::string, std::int64_t>>;

    Counts fresh_tag_counts(const std::optional<std::string>& kind) {
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(),
                             kind ? "SELECT tag, COUNT(*) c FROM tags WHERE kind=?1 GROUP BY tag ORDER BY c DESC, tag"
                                  : "SELECT tag, COUNT(DISTINCT item_id) c FROM tags GROUP BY tag ORDER BY c DESC, tag");
        if (kind) st.bind(1, *kind);
        Counts out;
        while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
        return out;
    }

    Counts kept_tag_counts(const std::optional<std::string>& kind) {
        auto r = tag_counts(*catalog, kind, 1000);
        EXPECT_TRUE(r) << r.error().message;
        Counts out;
        if (r)
            for (auto& t : *r) out.emplace_back(t.tag, t.count);
        return out;
    }

    // The exact total: a total marked stale (counted before the latest
    // commit) is a total still being counted again, and is asked for
    // until it is not. One not so marked must be exact.
    std::int64_t total(LibraryQuery q) {
        q.limit = 1;
        std::int64_t n = -1;
        const bool exact = gf::test::eventually([&] {
            auto page = library_page(*catalog, q);
            EXPECT_TRUE(page) << page.error().message;
            if (!page) return true;
            n = page->total;
            return !page->total_stale;
        });
        EXPECT_TRUE(exact) << "the total stayed marked stale";
        return n;
    }

    void expect_fresh(const std::string& after) {
        SCOPED_TRACE(after);
        expect_filter_totals();
        auto stats = catalog_stats(*catalog);
        ASSERT_TRUE(stats) << stats.error().message;
        EXPECT_EQ(stats->items, count("SELECT COUNT(*) FROM items"));
        EXPECT_EQ(stats->scored, count("SELECT COUNT(*) FROM scores"));
        EXPECT_EQ(stats->decided, count("SELECT COUNT(*) FROM decisions"));
        EXPECT_EQ(stats->kept, count("SELECT COUNT(*) FROM decisions WHERE keep=1"));
        EXPECT_EQ(stats->tags, count("SELECT COUNT(*) FROM tags"));
        EXPECT_EQ(stats->embeddings, count("SELECT COUNT(*) FROM embeddings"));
        for (const auto& kind : {std::optional<std::string>{}, std::optional<std::string>("source"),
                                 std::optional<std::string>("material"), std::optional<std::string>("domain"),
                                 std::optional<std::string>("user"), std::optional<std::string>("")})
            EXPECT_EQ(kept_tag_counts(kind), fresh_tag_counts(kind)) << kind.value_or("all kinds");
        const std::string listed = "SELECT COUNT(*) FROM items i WHERE i.local_path IS NOT NULL";
        EXPECT_EQ(total({}), count(listed));
        for (const char* word : {"stone", "marble", "angel", "ruin", "nothing", "fresh"}) {
            const std::string w = word;
            LibraryQuery by_tag;
            by_tag.tag = " " + w + " ";
            EXPECT_EQ(total(by_tag), count(listed + " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.tag='" + w + "')")) << w;
            LibraryQuery by_material;
            by_material.material = w;
            EXPECT_EQ(total(by_material),
                      count(listed + " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.kind='material' AND t.tag='" + w + "')"))
                << w;
        }
    }

    // Every mix of the library's filters: the total against a fresh count
    // by the listing's own filter statement.
    void expect_filter_totals() {
        const std::optional<std::string> none;
        const std::optional<std::string> domains[] = {none, "Sculpture", " Other ", "sculpture", "nothing"};
        const std::optional<double> scores[] = {std::nullopt, 0.0, 0.3, 0.45, 0.0005, -1.0, 1.0, 2.0};
        // A tag on many items and one on fewer than the material.
        const std::optional<std::string> tags[] = {none, "stone", "fresh"};
        const std::optional<std::string> materials[] = {none, "Marble"};
        const std::optional<std::string> texts[] = {none, "kemono:1", "titl"};
        for (const auto& domain : domains)
            for (const auto& score : scores)
                for (bool kept : {false, true})
                    for (const auto& tag : tags)
                        for (const auto& material : materials)
                            for (const auto& text : texts) {
                                LibraryQuery q;
                                q.domain = domain;
                                q.min_score = score;
                                q.kept = kept;
                                q.tag = tag;
                                q.material = material;
                                q.q = text;
                                const std::int64_t fresh = fresh_total(q);
                                EXPECT_EQ(total(q), fresh)
                                    << "domain " << domain.value_or("-") << " min_score "
                                    << (score ? std::to_string(*score) : "-") << " kept " << kept << " tag "
                                    << tag.value_or("-") << " material " << material.value_or("-") << " q "
                                    << text.value_or("-");
                            }
    }

    std::vector<std::int64_t> ids;
};

TEST_F(CountsTest, EqualAFreshCountAfterEveryKindOfWrite) {
    expect_fresh("at the start");

    // Registrations: new items, one seen again with other tags, one without a file.
    // Marble as a source tag, not as a material.
    add_item("kemono:new", "s-new", {"fresh", "stone", "marble"});
    add_item("kemono:1", "s1", {"ruin", "fresh"});
    {
        FetchedItem f;
        f.source = "kemono";
        f.source_item_id = "kemono:nofile";
        f.tags = {TagEntry{"stone", std::nullopt}};
        ASSERT_TRUE(register_item(*catalog, f));
    }
    expect_fresh("after registrations");

    // Outcomes: a decision flipped, new materials and domain, a new decision.
    for (int i : {2, 3, 5}) {
        ItemOutcome o;
        o.source_item_id = "kemono:" + std::to_string(i);
        o.model_version = "m2";
        o.store_scores = true;
        o.scores.domain = "Sculpture";
        o.materials = {{"Basalt", 0.7}};
        o.keep = i != 2;
        ASSERT_TRUE(record_outcome(*catalog, o));
    }
    expect_fresh("after outcomes");

    // User tags: added, added again, one the item has as a source tag, removed, removed when absent.
    ASSERT_TRUE(set_user_tag(*catalog, ids[0], "Angel", false));
    ASSERT_TRUE(set_user_tag(*catalog, ids[0], "angel", false));
    ASSERT_TRUE(set_user_tag(*catalog, ids[1], "stone", false));
    ASSERT_TRUE(set_user_tag(*catalog, ids[2], "ruin", false));
    ASSERT_TRUE(set_user_tag(*catalog, ids[2], "ruin", true));
    ASSERT_TRUE(set_user_tag(*catalog, ids[3], "ruin", true));
    expect_fresh("after user tags");

    // Files gone and back, rows moved, a REPLACE, embeddings.
    exec("UPDATE items SET local_path = NULL WHERE item_id % 5 = 0");
    exec("UPDATE items SET local_path = '/back' WHERE item_id = 5");
    exec("UPDATE OR IGNORE tags SET kind = 'user' WHERE tag = 'ruin' AND item_id % 2 = 0");
    exec("UPDATE OR IGNORE tags SET tag = 'angel' WHERE tag = 'marble' AND kind = 'source'");
    exec("INSERT OR REPLACE INTO tags (item_id, tag, kind) SELECT item_id, tag, kind FROM tags WHERE item_id % 3 = 1");
    exec("INSERT INTO embeddings (sha256, model, dim, vec) VALUES ('a', 'm', 1, x'00'), ('b', 'm', 1, x'00')");
    // Scores moved between buckets and items, off the range, gone.
    exec("UPDATE scores SET vuzaviz_score = 0.3 WHERE item_id % 4 = 1");
    exec("UPDATE scores SET vuzaviz_score = -0.5 WHERE item_id = " + std::to_string(ids[2]));
    exec("UPDATE scores SET vuzaviz_score = 1.5, domain = 'Other' WHERE item_id = " + std::to_string(ids[4]));
    exec("UPDATE scores SET vuzaviz_score = NULL WHERE item_id = " + std::to_string(ids[8]));
    exec("UPDATE scores SET domain = NULL WHERE item_id = " + std::to_string(ids[10]));
    exec("UPDATE OR IGNORE scores SET item_id = " + std::to_string(ids[0]) + " WHERE item_id = " + std::to_string(ids[1]));
    exec("UPDATE OR IGNORE decisions SET item_id = " + std::to_string(ids[0]) + " WHERE item_id = " + std::to_string(ids[2]));
    exec("INSERT OR REPLACE INTO decisions (item_id, keep, ts) SELECT item_id, 1, 0 FROM decisions WHERE item_id % 5 = 2");
    exec("INSERT OR REPLACE INTO scores (item_id, vuzaviz_score, domain) SELECT item_id, 0.95, 'Sculpture' FROM scores WHERE item_id % 5 = 3");
    exec("UPDATE items SET meta_json = '{\"title\":\"other\"}' WHERE item_id % 6 = 1");
    exec("UPDATE items SET source_item_id = source_item_id || ':moved' WHERE item_id % 6 = 2");
    expect_fresh("after updates");

    // Deletes: an item (its rows go with it), single rows, another program's without foreign keys.
    exec("DELETE FROM items WHERE item_id = " + std::to_string(ids[4]));
    exec("DELETE FROM decisions WHERE item_id = " + std::to_string(ids[7]));
    exec("DELETE FROM scores WHERE item_id = " + std::to_string(ids[8]));
    exec("DELETE FROM tags WHERE item_id = " + std::to_string(ids[9]) + " AND kind = 'source'");
    exec("DELETE FROM embeddings WHERE sha256 = 'a'");
    {
        SQLite::Database other((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        other.setBusyTimeout(5000);
        other.exec("DELETE FROM tags WHERE tag = 'stone' AND item_id % 3 = 0");
        other.exec("UPDATE decisions SET keep = 1 - keep WHERE item_id % 4 = 2");
        other.exec("DELETE FROM items WHERE item_id = " + std::to_string(ids[10]));
    }
    expect_fresh("after deletes");
}

// A total no count table keeps (here a tag with the kept flag) is kept
// between reads; after a commit, ours or another program's, every reader
// connection gives the new total at once, exact and not marked stale.
TEST_F(CountsTest, AKeptTotalIsExactAfterEveryCommit) {
    LibraryQuery q;
    q.tag = "stone";
    q.kept = true;
    const std::int64_t flipped = count("SELECT MIN(item_id) FROM decisions WHERE item_id IN (SELECT item_id FROM tags WHERE tag = 'stone')");
    for (int round = 0; round < 6; ++round) {
        const std::int64_t before = total(q);
        ASSERT_EQ(before, fresh_total(q));
        const bool theirs = round % 2 == 1;
        if (theirs) {
            SQLite::Database other((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
            other.setBusyTimeout(5000);
            other.exec("UPDATE decisions SET keep = 1 - keep WHERE item_id = " + std::to_string(flipped));
        } else {
            ASSERT_TRUE(catalog->write([&](CatalogGuard& g) -> CatalogResult<void> {
                g.db().exec("UPDATE decisions SET keep = 1 - keep WHERE item_id = " + std::to_string(flipped));
                return {};
            }));
        }
        const std::int64_t after = fresh_total(q);
        ASSERT_NE(after, before);
        // More reads than reader connections, so each one reads after the commit.
        for (int i = 0; i < 24; ++i) {
            q.limit = 1 + i % 3;
            auto page = library_page(*catalog, q);
            ASSERT_TRUE(page) << page.error().message;
            EXPECT_FALSE(page->total_stale) << "read " << i;
            EXPECT_EQ(page->total, after) << "read " << i << " after " << (theirs ? "their" : "our") << " commit";
        }
    }
}

// A writer killed with its transaction open, after it had spilled pages of
// it into the log: none of its rows, and none of its counts, are there.
TEST_F(CountsTest, AWriterKilledBeforeItsCommitLeavesNoCounts) {
    const char* script = R"PY(
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=5)
db.execute("PRAGMA cache_size=5")
db.execute("INSERT INTO items (source, source_item_id, local_path, first_seen, last_seen) VALUES ('kemono', 'kemono:committed', '/c', 1, 1)")
db.execute("INSERT INTO tags (item_id, tag, kind) VALUES (last_insert_rowid(), 'committed', 'source')")
db.execute("BEGIN IMMEDIATE")
for i in range(300):
    db.execute("INSERT INTO items (source, source_item_id, local_path, first_seen, last_seen) VALUES ('kemono', ?, '/x', 1, 1)", ("kemono:killed%d" % i,))
    db.execute("INSERT INTO tags (item_id, tag, kind) VALUES (last_insert_rowid(), 'stone', 'source')")
db.execute("UPDATE decisions SET keep = 1 - keep")
db.execute("DELETE FROM tags WHERE tag = 'angel'")
print("ready", flush=True)
time.sleep(60)
)PY";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string db_path = (dir / "catalog.db").string();
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script),
                            const_cast<char*>(db_path.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[16] = {};
    const auto got = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0).substr(0, 5), "ready");
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE source_item_id LIKE 'kemono:killed%'"), 0);
    expect_fresh("after the killed writer");
    // and after the catalog is opened again, recovering the log
    catalog.reset();
    auto reopened = open_catalog(dir / "catalog.db");
    ASSERT_TRUE(reopened) << reopened.error();
    catalog = *reopened;
    expect_fresh("after reopening");
    add_item("kemono:after", "s-after", {"stone"});
    expect_fresh("after a write on the reopened catalog");
}

// A catalog from before the counts (or one whose triggers another tool
// dropped) has them made and filled when it is opened.
TEST_F(CountsTest, ACatalogWithoutItsCountsHasThemMadeAtOpen) {
    std::string older;  // as before the counts: no triggers, no tables
    for (const char* t : {"items_in", "items_out", "items_gone", "items_listing", "tags_in", "tags_out", "tags_moved",
                          "scores_in", "scores_out", "decisions_in", "decisions_out", "decisions_keep", "embeddings_in",
                          "embeddings_out"})
        older += std::string("DROP TRIGGER counted_") + t + ";";
    older += "DROP TABLE counted_totals; DROP TABLE counted_tag_kinds; DROP TABLE counted_tags;";
    for (const char* undo : {older.c_str(), "DROP TRIGGER counted_tags_in",
                             "UPDATE counted_totals SET n = n + 7 WHERE name = 'items'; UPDATE counted_totals SET n = 0 WHERE name = 'version'"}) {
        SCOPED_TRACE(undo);
        catalog.reset();
        {
            SQLite::Database old((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
            old.exec(undo);
            old.exec("INSERT INTO tags (item_id, tag, kind) SELECT item_id, 'fresh', 'user' FROM items WHERE item_id % 2 = 0"
                     " ON CONFLICT DO NOTHING");
        }
        // The rebuild says what it does, from its start to its end.
        ::testing::internal::CaptureStdout();
        auto reopened = open_catalog(dir / "catalog.db");
        const std::string said = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_NE(said.find("INFO building catalog counts items="), std::string::npos) << said;
        EXPECT_NE(said.find("step=\"tags\""), std::string::npos) << said;
        EXPECT_NE(said.find("INFO catalog counts built"), std::string::npos) << said;
        catalog = *reopened;
        expect_fresh("after reopening");
        add_item("kemono:later" + std::to_string(catalog.use_count()) + std::to_string(count("SELECT COUNT(*) FROM items")),
                 "s-later", {"fresh"});
        expect_fresh("after a write");
    }
}

}  // namespace
}  // namespace gf::store::test
