// The totals of the filters no count table covers, kept as their matches and
// brought up to each read by the items the catalog logged as changed: equal
// to a fresh count after every kind of write without counting all again,
// beside writers on other threads, past a pruned log, and on a catalog made
// before the log.
#include "catalog_fixture.hpp"
#include "store/decision_writes.hpp"
#include "store/item_id_set.hpp"
#include "store/library.hpp"
#include "store/schema_changes.hpp"
#include "store/scores.hpp"
#include "store/user_tags.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace gf::store::test {
namespace {

// Checks that library_page gives the same totals and rows as counting from scratch, and how often
// it really does count from scratch. A small id set is tested by itself first; the KeptTotals
// tests then fill a catalog, read a fixed list of filters through expect_exact, write, and read
// again. The reads matter as much as the writes: full_counts is noted after a round of them, and
// later rounds are held to that number. Only a log pruned past the last read may raise it, by one
// count per filter.
TEST(ItemIdSet, HoldsAnyIdOnce) {
    ItemIdSet set;
    // 65'535 and 65'536 sit on either side of a 16-bit boundary, and the negative and extreme
    // values show that sign and high bits are kept apart.
    const std::int64_t ids[] = {1, 0, 65'535, 65'536, -1, -65'537, std::int64_t{1} << 40, INT64_MIN, INT64_MAX};
    for (auto id : ids) {
        EXPECT_FALSE(set.contains(id)) << id;
        EXPECT_TRUE(set.insert(id)) << id;
        EXPECT_FALSE(set.insert(id)) << id;
        EXPECT_TRUE(set.contains(id)) << id;
    }
    // The refused second inserts must not have been counted: nine ids, size nine. std::ssize is
    // signed, like the ids.
    EXPECT_EQ(set.size(), std::ssize(ids));
    for (auto id : ids) {
        EXPECT_TRUE(set.erase(id)) << id;
        EXPECT_FALSE(set.erase(id)) << id;
        EXPECT_FALSE(set.contains(id)) << id;
    }
    EXPECT_EQ(set.size(), 0);
}

// Thirty items with tags, of which twenty also have a score and a decision, plus the helpers that
// compare reads with fresh counts. Tests speak of an item by its loop number i, not by its
// database id.
class KeptTotals : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // The two picks give only two pairings: i % 4 of 0 or 1 yields stone with marble, 2 or 3
        // yields angel with ruin. Item 5, for one, gets words[1] and words[16 % 4], marble and
        // stone.
        const char* words[] = {"stone", "marble", "angel", "ruin"};
        for (int i = 0; i < 30; ++i) {
            ids.push_back(add_item("kemono:" + std::to_string(i), "s" + std::to_string(i),
                                   {words[i % 4], words[(i * 3 + 1) % 4]}));
            // Items 0, 3, 6 and so on get no outcome, so there are items without score or decision
            // for a later write to move rows onto.
            if (i % 3 == 0) continue;
            record(i, i % 2 == 0, i % 2 ? "Sculpture" : "Other", static_cast<float>(i % 7) * 0.15f,
                   i % 4 == 1 ? std::vector<TagEntry>{{"Marble", 0.5}} : std::vector<TagEntry>{});
        }
        // Item 1 is not kept and is Sculpture, so it matches the favourite filter from the start.
        // Tagging item 7, which is alike, later adds a second match.
        ASSERT_TRUE(set_user_tag(*catalog, ids[1], "favourite", false));
    }

    // Finds the item by its source id, so it also serves items that are not in ids. An ASSERT
    // leaves only this function, and the caller carries on.
    void record(int i, bool keep, const std::string& domain, float score, std::vector<TagEntry> materials = {}) {
        ItemOutcome o;
        o.source_item_id = "kemono:" + std::to_string(i);
        o.model_version = "m";
        o.store_scores = true;
        o.scores.vuzaviz_score = score;
        o.scores.domain = domain;
        o.materials = std::move(materials);
        o.keep = keep;
        ASSERT_TRUE(record_outcome(*catalog, o));
    }

    // Filters that mix what no count table covers, fewer than are kept.
    static std::vector<LibraryQuery> filters() {
        // A limit of 2 keeps pages shorter than most totals, so a total cannot be had by counting
        // the rows returned.
        auto Q = [](auto f) {
            LibraryQuery q;
            q.limit = 2;
            f(q);
            return q;
        };
        return {
            Q([](auto& q) { q.tag = "stone", q.kept = true; }),
            Q([](auto& q) { q.tag = "stone", q.material = "marble"; }),
            Q([](auto& q) { q.tag = "angel", q.min_score = 0.3; }),
            Q([](auto& q) { q.material = "Marble", q.domain = "Sculpture", q.min_score = 0.1; }),
            Q([](auto& q) { q.tag = "favourite", q.kept = false, q.domain = "Sculpture"; }),
            Q([](auto& q) { q.q = "kemono:1"; }),                      // through the text index
            Q([](auto& q) { q.q = "ti", q.kept = true; }),             // too short for it: scanned
            Q([](auto& q) { q.q = "titl", q.tag = "ruin"; }),
            Q([](auto& q) { q.q = "other", q.min_score = 0.0; }),
        };
    }

    // The filters' totals, each checked against a fresh count, and their
    // pages (picked by the kept matches) against the filter's own.
    std::vector<std::int64_t> expect_exact(const std::string& after) {
        // Returns a value, which rules out ASSERT here; a failed read is reported and skipped
        // instead. The result has one total per filter, in the order of filters(), so two rounds
        // can be compared as vectors.
        SCOPED_TRACE(after);
        std::vector<std::int64_t> totals;
        for (auto q : filters()) {
            SCOPED_TRACE("tag " + q.tag.value_or("-") + " material " + q.material.value_or("-") + " q " +
                         q.q.value_or("-"));
            // Offsets 3 and 9 start inside or beyond the matches, depending on the filter; the
            // rows must agree in order too, not just in number.
            for (const std::int64_t offset : {0, 3, 9}) {
                q.offset = offset;
                auto page = library_page(*catalog, q);
                EXPECT_TRUE(page) << page.error().message;
                if (!page) continue;
                EXPECT_FALSE(page->total_stale);
                std::vector<std::int64_t> rows;
                for (const auto& row : page->rows) rows.push_back(row.item_id);
                EXPECT_EQ(rows, fresh_page_ids(q)) << "offset " << offset;
                // The total is compared and stored at offset 0 only, otherwise each filter would
                // add three entries.
                if (offset != 0) continue;
                EXPECT_EQ(page->total, fresh_total(q));
                totals.push_back(page->total);
            }
        }
        return totals;
    }

    // Exactness alone would also hold if each read counted afresh; this counter is what tells the
    // two apart.
    std::uint64_t full_counts() { return catalog->listing_totals().full_counts(); }

    // ids[i] is the database id of kemono:i. Items added by the tests themselves are not appended.
    std::vector<std::int64_t> ids;
};

TEST_F(KeptTotals, FollowEveryKindOfWriteWithoutCountingAgain) {
    auto totals = expect_exact("at the start");
    // Taken after the first round, so the counting needed to begin with is not blamed on the
    // writes.
    const auto counted = full_counts();
    const std::string path = (dir / "catalog.db").string();
    // Run in this order on one catalog, each on top of the last, and each has to move at least one
    // total, so reordering or dropping an entry can break a later one. The rescore does so in both
    // directions: item 22 goes from 0.15 to 0.65 and item 11 from 0.6 to 0.2, crossing the 0.3
    // bound of the angel filter.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"a new item", [&] { add_item("kemono:new", "s-new", {"stone", "ruin"}); }},
        {"an item registered again with other tags and texts",
         [&] {
             // Item 2 had angel and ruin and is kept, so gaining stone brings it into the first
             // filter.
             FetchedItem f;
             f.source = "kemono";
             f.source_item_id = "kemono:2";
             f.meta_json = R"({"title":"other"})";
             f.tags = {TagEntry{"stone", std::nullopt}, TagEntry{"ruin", std::nullopt}};
             ASSERT_TRUE(register_item(*catalog, f));
         }},
        {"an outcome flipping the decision, domain, score and materials",
         [&] { record(5, true, "Other", 0.9f, {{"Marble", 0.8}}); }},
        {"a manual decision", [&] { ASSERT_TRUE(record_manual_decisions(*catalog, "run-2", {{"kemono:4", false}})); }},
        {"a user tag added", [&] { ASSERT_TRUE(set_user_tag(*catalog, ids[7], "favourite", false)); }},
        // The item of the latest change changed again, in a commit of its own.
        {"the same user tag removed again", [&] { ASSERT_TRUE(set_user_tag(*catalog, ids[7], "favourite", true)); }},
        {"a user tag removed", [&] { ASSERT_TRUE(set_user_tag(*catalog, ids[1], "favourite", true)); }},
        {"a rescore", [&] { exec("UPDATE scores SET vuzaviz_score = 0.8 - vuzaviz_score"); }},
        {"a source tag renamed and moved",
         [&] {
             exec("UPDATE OR IGNORE tags SET tag = 'stone' WHERE tag = 'angel' AND item_id % 2 = 0");
             // Changing item_id on a row affects two items, the one that loses the tag and the one
             // that gains it, and both must be looked at again. OR IGNORE leaves behind a tag the
             // target already has.
             exec("UPDATE OR IGNORE tags SET item_id = " + std::to_string(ids[7]) +
                  " WHERE item_id = " + std::to_string(ids[8]));
         }},
        {"a score and a decision moved to another item",
         [&] {
             // Item 3 never had an outcome, so no row of its own stands in the way of the two
             // moves.
             exec("UPDATE OR IGNORE scores SET item_id = " + std::to_string(ids[3]) + " WHERE item_id = " +
                  std::to_string(ids[10]));
             exec("UPDATE OR IGNORE decisions SET item_id = " + std::to_string(ids[3]) + " WHERE item_id = " +
                  std::to_string(ids[11]));
         }},
        {"a REPLACE of decisions", [&] { exec("INSERT OR REPLACE INTO decisions (item_id, keep, ts) SELECT item_id, 1, 0 FROM decisions WHERE item_id % 4 = 2"); }},
        {"files gone and back",
         [&] {
             // Only the items table is written here, with tags, scores and decisions left alone,
             // and the totals must still move.
             exec("UPDATE items SET local_path = NULL WHERE item_id % 5 = 0");
             exec("UPDATE items SET local_path = '/back' WHERE item_id = " + std::to_string(ids[5]));
         }},
        {"an item without tags given another id",
         [&] {
             // Item 15 has no score or decision either, being a multiple of three, so once its
             // tags are gone no such row still points at the old id.
             exec("DELETE FROM tags WHERE item_id = " + std::to_string(ids[15]));
             exec("UPDATE items SET item_id = 1000 WHERE item_id = " + std::to_string(ids[15]));
         }},
        {"deletes",
         [&] {
             // Four different items, so that a logged change from one delete cannot hide a missing
             // one from another.
             exec("DELETE FROM items WHERE item_id = " + std::to_string(ids[14]));
             exec("DELETE FROM scores WHERE item_id = " + std::to_string(ids[16]));
             exec("DELETE FROM decisions WHERE item_id = " + std::to_string(ids[17]));
             exec("DELETE FROM tags WHERE item_id = " + std::to_string(ids[18]));
         }},
        {"another program's writes",
         [&] {
             // A separate connection shares no memory with the catalog, which can learn of these
             // writes only through the database.
             SQLite::Database other(path, SQLite::OPEN_READWRITE);
             other.setBusyTimeout(5000);
             other.exec("UPDATE decisions SET keep = 1 - keep WHERE item_id % 3 = 2");
             other.exec("INSERT INTO tags (item_id, tag, kind) SELECT item_id, 'stone', 'user' FROM items"
                        " WHERE item_id % 4 = 3 ON CONFLICT DO NOTHING");
             other.exec("DELETE FROM items WHERE item_id = " + std::to_string(ids[20]));
         }},
    };
    for (const auto& [what, write] : writes) {
        write();
        auto now = expect_exact(std::string("after ") + what);
        // Guards the test itself: a write that changed nothing would let outdated totals pass as
        // exact.
        EXPECT_NE(now, totals) << what << " changed no filter's total";
        totals = std::move(now);
        EXPECT_EQ(full_counts(), counted) << "counted all again after " << what;
    }
}

TEST_F(KeptTotals, StayWithinTheirMomentBesideWritersOnOtherThreads) {
    // Picked by position, so filters() must keep stone with kept first and the kemono:1 text
    // sixth. The writers use numbers 100 to 139 and 1100 to 1139, which all begin with 1 and never
    // collide.
    const std::vector<LibraryQuery> watched = {filters()[0], filters()[5]};
    // Writers only add stone items, kept, that the text finds: each total
    // can only grow, so one read lies between the counts made before and
    // after it.
    std::atomic<int> writing{2};
    // The starting value must equal the number of writer threads, or the readers stop early or
    // never.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                const int n = 100 + w * 1000 + i;
                add_item("kemono:" + std::to_string(n), "w" + std::to_string(n), {"stone"});
                record(n, true, "Sculpture", 0.5f);
            }
            --writing;
        });
    auto read_while_writing = [&](int offset) {
        int reads = 0;
        // At least five rounds run even if the writers finish first.
        while (writing > 0 || reads < 5) {
            for (auto q : watched) {
                // The two readers ask for different pages of the same filters at once, offsets 0
                // to 6 and 3 to 9; the total must not depend on the page.
                q.offset = offset + reads % 7;
                const std::int64_t before = fresh_total(q);
                auto page = library_page(*catalog, q);
                // Leaves only the lambda, so the joins below are still reached; destroying a
                // thread that was not joined would end the program.
                ASSERT_TRUE(page) << page.error().message;
                const std::int64_t after = fresh_total(q);
                EXPECT_LE(before, page->total) << q.q.value_or("-");
                EXPECT_LE(page->total, after) << q.q.value_or("-");
            }
            ++reads;
        }
    };
    std::thread other_reader(read_while_writing, 3);
    read_while_writing(0);
    other_reader.join();
    for (auto& t : writers) t.join();
    expect_exact("after the writers");
}

TEST_F(KeptTotals, AFilterKeptFromBeforeThePrunedLogIsCountedAgain) {
    expect_exact("at the start");
    const auto counted = full_counts();
    // A change every filter of tag stone sees, then more changes than the log keeps.
    record(2, false, "Other", 0.2f);
    // Remembers the newest entry, to prove below that the log no longer reaches back to it.
    const std::int64_t change = count("SELECT MAX(seq) FROM item_changes");
    exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(change_log_window + change_log_prune_every) +
         ") INSERT INTO item_changes (item_id) SELECT 0 FROM n");
    EXPECT_GT(count("SELECT MIN(seq) FROM item_changes"), change);
    // Pruning goes in steps, so the log may exceed its window by up to one step.
    EXPECT_LE(count("SELECT COUNT(*) FROM item_changes"), change_log_window + change_log_prune_every);
    expect_exact("after the log was pruned");
    // Nine more, one per filter, although each is read at three offsets.
    EXPECT_EQ(full_counts(), counted + filters().size());
    record(2, true, "Other", 0.2f);
    expect_exact("after a change on the pruned log");
    // The recount made the filters current again, so the next change is picked up from the log as
    // before.
    EXPECT_EQ(full_counts(), counted + filters().size());
}

TEST_F(KeptTotals, ACatalogMadeBeforeTheLogGetsItAtOpen) {
    // Lets go of the fixture's catalog before its file is altered from outside.
    catalog.reset();
    {
        // As the earlier schema left it, and written to by that version.
        SQLite::Database old((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement names(old, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%item_changes%'");
        // The names are collected before the first drop, because dropping a trigger changes the
        // table being queried.
        std::vector<std::string> triggers;
        while (names.executeStep()) triggers.push_back(names.getColumn(0).getString());
        ASSERT_EQ(triggers.size(), 13u);
        // Triggers go before the table: one left on decisions that wrote to a missing item_changes
        // would make the UPDATE below fail.
        for (const auto& t : triggers) old.exec("DROP TRIGGER " + t);
        old.exec("DROP TABLE item_changes");
        // Leaves no trace in a log, so the totals after the open cannot rest on one.
        old.exec("UPDATE decisions SET keep = 1 - keep WHERE item_id % 2 = 0");
    }
    auto reopened = open_catalog(dir / "catalog.db");
    ASSERT_TRUE(reopened) << reopened.error();
    // The fixture's helpers work through this member, so it has to hold the reopened catalog
    // before they are used.
    catalog = *reopened;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%item_changes%'"), 13);
    expect_exact("after the open");
    const auto counted = full_counts();
    add_item("kemono:after", "s-after", {"stone", "ruin"});
    // Item 7 carries angel and scored 0 before, so 0.6 brings it into the filter that asks for at
    // least 0.3.
    record(7, false, "Sculpture", 0.6f);
    expect_exact("after writes on the opened catalog");
    EXPECT_EQ(full_counts(), counted);
}

}  // namespace
}  // namespace gf::store::test
