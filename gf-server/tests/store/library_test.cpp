/*
 * Checks the library listing against a real catalog file: the SQL filter a query turns into, the
 * rows and total a page returns, tag counts, and how an older catalog behaves once opened. A small
 * fixture with five hand-made items pins exact results. A larger one of sixty generated items
 * instead runs the plain page and count statements on the raw connection and demands that
 * library_page agree for a table of queries. The same comparison is repeated after bulk inserts,
 * after commits from this and another connection, and after the tables have been put back into an
 * earlier layout and reopened. In both fixtures the setup order matters, since expected ids, ties
 * and totals derive from insertion order.
 */
#include "catalog_fixture.hpp"
#include "support/eventually.hpp"
#include "store/catalog_stats.hpp"
#include "store/library.hpp"
#include "store/scores.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <variant>
#include <limits>

namespace gf::store::test {
namespace {

TEST(LibraryFilter, BaseTextAndEveryClauseInOrder) {
    auto base = build_library_filter({}, {}, {}, {}, {}, false);
    EXPECT_EQ(base.text,
              "FROM items i\n"
              "         LEFT JOIN scores s ON s.item_id = i.item_id\n"
              "         LEFT JOIN decisions d ON d.item_id = i.item_id\n"
              "         WHERE i.local_path IS NOT NULL");
    EXPECT_TRUE(base.params.empty());

    // Each argument shows its own normalising. The search text is trimmed, then %, _ and backslash
    // are escaped and the whole wrapped in %, so 50%_off\x becomes %50\%\_off\\x%. Tag and
    // material are trimmed and lower-cased, beyond ASCII too (É gives é), while domain is only
    // trimmed and keeps its capital S.
    auto all = build_library_filter(" 50%_off\\x ", " \u00C9T\u00C9 ", "Marble", " Sculpture ", 0.5, true);
    EXPECT_EQ(all.text, base.text +
                            " AND (i.source_item_id LIKE ? ESCAPE '\\' OR i.meta_json LIKE ? ESCAPE '\\')"
                            " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.tag=?)"
                            " AND EXISTS (SELECT 1 FROM tags t WHERE t.item_id=i.item_id AND t.kind='material' AND t.tag=?)"
                            " AND s.domain = ?"
                            " AND COALESCE(s.vuzaviz_score, 0) >= ?"
                            " AND d.keep = 1");
    // Parameters bind by position, so they must stand in the order of the question marks in the
    // text. The search pattern appears twice because its clause compares two columns. The kept
    // clause has a literal 1 and adds no parameter, which leaves six values for seven conditions.
    std::vector<FilterParam> want = {std::string("%50\\%\\_off\\\\x%"), std::string("%50\\%\\_off\\\\x%"),
                                     std::string("\u00e9t\u00e9"), std::string("marble"), std::string("Sculpture"), 0.5};
    EXPECT_EQ(all.params, want);
}

TEST(LibraryFilter, UnusableInputsAddNothing) {
    auto base = build_library_filter({}, {}, {}, {}, {}, false);
    // Blank means blank after trimming Unicode spaces as well: the ideographic space U+3000 and
    // the no-break space U+00A0 count, not only ASCII blanks. An infinite or NaN minimum score is
    // dropped instead of being bound, so it neither hides every row nor reaches the SQL.
    auto blank = build_library_filter(" ", "\u3000", "\t", "\u00A0", std::numeric_limits<double>::infinity(), false);
    EXPECT_EQ(blank.text, base.text);
    EXPECT_TRUE(blank.params.empty());
    EXPECT_EQ(build_library_filter({}, {}, {}, {}, std::nan(""), false).text, base.text);
}

class LibraryTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        a = add_item("kemono:100", "sa", {"Stone", "statue"});
        b = add_item("deviantart:50%", "sb", {"stone"});
        c = add_item("pixiv:a_b", "sc", {"painting"});
        d = add_item("kemono:meta", "sd");
        // After C++ unescaping the stored JSON text holds two backslashes, C:\\path, as JSON
        // requires. The filter searches that raw text and not the decoded title, which is why the
        // matching case below also passes two backslashes.
        exec("UPDATE items SET meta_json = '{\"title\":\"C:\\\\path\"}' WHERE item_id = " + std::to_string(d));
        no_file = add_item("kemono:nofile", "se");
        exec("UPDATE items SET local_path = NULL WHERE item_id = " + std::to_string(no_file));
        // Gives each item a distinct time that rises with its id, so the newest-first listing of
        // the four visible items is exactly d, c, b, a. It must run after all the inserts, and the
        // expected orders below depend on it.
        exec("UPDATE items SET last_seen = item_id");  // newest = largest id
        // Item a gets a kept, automatic decision and b a rejected, manual one, while c and d get
        // none. That lets the tests tell false from absent, and a score of 0.4 from a missing
        // score that counts as 0.
        ItemOutcome oa{.source_item_id = "kemono:100", .model_version = "m", .store_scores = true,
                       .scores = {{.vuzaviz_score = 0.9f, .domain = "Sculpture"}}, .materials = {{"marble", 0.8}, {"basalt", 0.2}},
                       .keep = true, .run_id = "r"};
        record_outcome(*catalog, oa);
        ItemOutcome ob{.source_item_id = "deviantart:50%", .model_version = "m", .store_scores = true,
                       .scores = {{.vuzaviz_score = 0.4f, .domain = "Fresco"}}, .keep = false, .manual = true, .run_id = "r"};
        record_outcome(*catalog, ob);
        // Adds "stone" to item a a second time, now of kind user beside the source tag it already
        // has. The tests on listed tags and on overall counts need this duplicate to show that an
        // item is counted once per tag.
        ASSERT_TRUE(set_kind(a, "user", {{"stone", std::nullopt}}));
    }

    // Returns the ids of a page in listed order. The failure check is EXPECT because gtest's
    // ASSERT macros only work in functions returning void. On an error the list is empty and total
    // is left untouched, so callers start total at a value that cannot match.
    std::vector<std::int64_t> ids(const LibraryQuery& q, std::int64_t* total = nullptr) {
        auto page = library_page(*catalog, q);
        EXPECT_TRUE(page) << page.error().message;
        std::vector<std::int64_t> out;
        if (!page) return out;
        for (auto& r : page->rows) out.push_back(r.item_id);
        if (total) *total = page->total;
        return out;
    }

    std::int64_t a = 0, b = 0, c = 0, d = 0, no_file = 0;
};

TEST_F(LibraryTest, FiltersSelectTheRightItems) {
    struct Case {
        const char* name;
        LibraryQuery q;
        std::vector<std::int64_t*> want;
    };
    auto Q = [](auto f) {
        LibraryQuery q;
        f(q);
        return q;
    };
    // Expected lists are in page order, newest first. A lone % becomes the pattern %\%%, which
    // only the id deviantart:50% satisfies; unescaped it would match every item. In the combined
    // case tag and score both let b through (0.4 is at least 0.3), and only the kept clause
    // removes it.
    const std::vector<Case> cases = {
        {"unfiltered, newest first, no file hidden", {}, {&d, &c, &b, &a}},
        {"q in source item id", Q([](auto& q) { q.q = " kemono:1 "; }), {&a}},
        {"q percent is literal", Q([](auto& q) { q.q = "50%"; }), {&b}},
        {"q percent alone matches only a literal percent", Q([](auto& q) { q.q = "%"; }), {&b}},
        {"q underscore is literal", Q([](auto& q) { q.q = "a_b"; }), {&c}},
        {"q underscore alone", Q([](auto& q) { q.q = "_"; }), {&c}},
        {"q backslash in meta", Q([](auto& q) { q.q = "C:\\\\path"; }), {&d}},
        {"q is case-insensitive for ascii", Q([](auto& q) { q.q = "KEMONO:META"; }), {&d}},
        {"injection attempt is plain text", Q([](auto& q) { q.q = "' OR 1=1 --"; }), {}},
        {"injection in tag", Q([](auto& q) { q.tag = "x' OR '1'='1"; }), {}},
        {"tag any kind, lower-cased", Q([](auto& q) { q.tag = " STONE "; }), {&b, &a}},
        {"material only of kind material", Q([](auto& q) { q.material = "Marble"; }), {&a}},
        {"material does not match source tags", Q([](auto& q) { q.material = "stone"; }), {}},
        {"domain keeps case", Q([](auto& q) { q.domain = "Sculpture"; }), {&a}},
        {"domain other case misses", Q([](auto& q) { q.domain = "sculpture"; }), {}},
        {"min score, unscored counts 0", Q([](auto& q) { q.min_score = 0.5; }), {&a}},
        {"min score 0 includes unscored", Q([](auto& q) { q.min_score = 0.0; }), {&d, &c, &b, &a}},
        {"kept only", Q([](auto& q) { q.kept = true; }), {&a}},
        {"kept false is no filter", Q([](auto& q) { q.kept = false; }), {&d, &c, &b, &a}},
        {"combined", Q([](auto& q) { q.tag = "stone"; q.min_score = 0.3; q.kept = true; }), {&a}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        std::vector<std::int64_t> want;
        for (auto* p : cs.want) want.push_back(*p);
        // A page that fails leaves this at -1, so even the cases that expect no rows fail on the
        // total instead of passing with an empty list.
        std::int64_t total = -1;
        EXPECT_EQ(ids(cs.q, &total), want);
        EXPECT_EQ(total, static_cast<std::int64_t>(want.size()));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 5);  // nothing was dropped by the attempts
}

TEST_F(LibraryTest, RowsCarryScoresDecisionsAndTags) {
    auto page = library_page(*catalog, LibraryQuery{});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 4u);
    // Rows come as d, c, b, a, so index 3 is a, 2 is b and 0 is d. Item a's manual flag must be
    // false and present, whereas d, which has no scores or decision row, must have the same fields
    // empty.
    const auto& ra = page->rows[3];
    EXPECT_EQ(ra.source_item_id, "kemono:100");
    EXPECT_EQ(ra.source, "kemono");
    // The score was given as a float, and 0.9f widened to double is about 0.89999998, so an exact
    // comparison with 0.9 would fail.
    EXPECT_NEAR(*ra.vuzaviz_score, 0.9, 1e-6);
    EXPECT_EQ(ra.domain, "Sculpture");
    EXPECT_EQ(ra.keep, true);
    EXPECT_EQ(ra.manual, false);
    // domain, then source, then user; "stone" twice (source and user) listed once
    EXPECT_EQ(ra.tags, (std::vector<std::string>{"sculpture", "statue", "stone"}));
    // Materials are listed by name and not by weight: basalt at 0.2 comes before marble at 0.8.
    // They also stay out of the tags list checked above.
    EXPECT_EQ(ra.materials, (std::vector<std::string>{"basalt", "marble"}));
    const auto& rd = page->rows[0];
    EXPECT_FALSE(rd.vuzaviz_score || rd.domain || rd.keep || rd.manual);
    EXPECT_TRUE(rd.tags.empty());
    EXPECT_EQ(page->rows[2].manual, true);
}

TEST_F(LibraryTest, PagingIsStableAcrossEqualTimes) {
    // With every time equal, only the item id can order the rows. Offsets 0, 2 and 4 then give d
    // c, b a and nothing; without that second sort key a row could repeat on one page and be
    // missing from another.
    exec("UPDATE items SET last_seen = 7");
    std::vector<std::int64_t> seen;
    for (std::int64_t off = 0; off < 6; off += 2) {
        LibraryQuery q;
        q.limit = 2;
        q.offset = off;
        std::int64_t total = 0;
        for (auto id : ids(q, &total)) seen.push_back(id);
        EXPECT_EQ(total, 4);
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{d, c, b, a}));
    LibraryQuery beyond;
    beyond.offset = 10;
    std::int64_t total = 0;
    EXPECT_TRUE(ids(beyond, &total).empty());
    // The total counts all matches whatever the offset, so a page past the end is empty but still
    // reports 4.
    EXPECT_EQ(total, 4);
}

TEST_F(LibraryTest, WrongStorageClassFailsThePage) {
    // SQLite stores a blob unconverted whatever type the column declares, so this puts a non-text
    // value where text is read. One such row fails the whole page rather than being skipped, and
    // the filtered query, whose only match is c, fails likewise.
    exec("UPDATE items SET source = x'05' WHERE item_id = " + std::to_string(c));
    auto page = library_page(*catalog, LibraryQuery{});
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().message.find("Invalid column type"), std::string::npos);
    EXPECT_FALSE(library_page(*catalog, LibraryQuery{.tag = "painting"}));
}

TEST_F(LibraryTest, TagCountsByKindAndOverall) {
    auto all = tag_counts(*catalog, std::nullopt, 100);
    ASSERT_TRUE(all);
    ASSERT_FALSE(all->empty());
    EXPECT_EQ(all->front().tag, "stone");
    EXPECT_EQ(all->front().count, 2);  // a (source + user) counts once, b once

    auto user = tag_counts(*catalog, std::string("user"), 100);
    ASSERT_TRUE(user);
    ASSERT_EQ(user->size(), 1u);
    EXPECT_EQ(user->front().tag, "stone");
    EXPECT_EQ(user->front().count, 1);

    auto source = tag_counts(*catalog, std::string("source"), 1);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->size(), 1u);
    EXPECT_EQ(source->front().tag, "stone");
    EXPECT_EQ(source->front().count, 2);

    // The kind is matched exactly, case included: "Source" finds nothing although "source" has
    // rows. An unknown kind is a successful empty result, not an error.
    for (const char* kind : {"", "nothing", "Source"}) {
        auto none = tag_counts(*catalog, std::string(kind), 10);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty()) << kind;
    }
}

// A catalog of mixed rows: equal times, items without a file, unscored and
// undecided items, tags of every kind. The listing is compared with the page
// and count statements exactly as the library's contract words them.
class LibraryContractTest : public CatalogTest {
public:
    using CatalogTest::count;

protected:
    void reopen_older(const std::function<void(SQLite::Database&)>& make_older, const std::function<void()>& after_open);

    // Every ninth id ends in _x, for example kemono:18_x, which gives the search for a literal
    // underscore something to find. Both loops in SetUp build ids through here, so an outcome
    // always names the item inserted for the same i.
    static std::string id_of(int i) {
        std::string id = "kemono:";
        id += std::to_string(i);
        if (i % 9 == 0) id += "_x";
        return id;
    }

    void SetUp() override {
        CatalogTest::SetUp();
        const char* words[] = {"stone", "marble", "angel", "Stone ", "ruin"};
        for (int i = 0; i < 60; ++i) {
            // Since 7i and 2i leave the same remainder by 5, the pairs repeat every five items: i
            // = 1 gets marble and angel, i = 2 angel and ruin. At multiples of 5 both picks are
            // "stone", so the same tag is handed in twice. "Stone " tests that case and trailing
            // blanks are normalised.
            std::vector<std::string> tags{words[i % 5], words[(i * 7) % 5]};
            std::string sha = "s";
            sha += std::to_string(i);
            add_item(id_of(i), sha, tags);
        }
        // Integer division gives neighbouring ids one time: ids 4 to 7 all get 1001. Page borders
        // of the queries below therefore fall inside such runs and the id has to break the tie.
        exec("UPDATE items SET last_seen = 1000 + item_id / 4");  // runs of equal times
        exec("UPDATE items SET local_path = NULL WHERE item_id % 11 = 0");
        exec("UPDATE items SET meta_json = '{\"title\":\"50% off\"}' WHERE item_id % 13 = 0");
        for (int i = 0; i < 60; ++i) {
            // Skips 15 of the 60 items. Of the 45 recorded, 9 have an i divisible by 5 and get
            // Marble, and the other 36 get basalt, which makes one material rare and one common.
            if (i % 4 == 3) continue;  // undecided, unscored
            ItemOutcome o;
            o.source_item_id = id_of(i);
            o.model_version = "m";
            o.store_scores = i % 3 != 0;
            o.scores.vuzaviz_score = static_cast<float>(i % 10) / 10.0f;
            if (i % 2) o.scores.domain = "Sculpture";
            // A rare material and a common one.
            if (i % 5 == 0) o.materials = {{"Marble", 0.5}};
            else o.materials = {{"basalt", 0.25}};
            o.keep = i % 2 == 0;
            o.run_id = "r";
            ASSERT_TRUE(record_outcome(*catalog, o));
        }
    }

    struct Listing {
        std::vector<std::int64_t> ids;
        std::int64_t total = -1;
        bool operator==(const Listing&) const = default;
    };

    // The page and count statements word for word, run on the raw connection.
    Listing contract(const LibraryQuery& q) {
        // An unset kept and kept = false both become false here and add no clause; there is no way
        // to ask for rejected items only.
        auto f = build_library_filter(q.q, q.tag, q.material, q.domain, q.min_score, q.kept.value_or(false));
        auto guard = lock_catalog(*catalog);
        // Returns the number of the last parameter bound, so that the limit and offset can follow
        // it. A search plus a tag binds 1 to 3, putting the limit at 4 and the offset at 5. The
        // count statement reuses the same binding but has no limit.
        auto bind = [&](SQLite::Statement& st) {
            int i = 0;
            for (const auto& p : f.params) {
                ++i;
                if (const auto* t = std::get_if<std::string>(&p)) st.bind(i, *t);
                else st.bind(i, std::get<double>(p));
            }
            return i;
        };
        SQLite::Statement page(guard.db(),
                               "SELECT i.item_id, i.source_item_id, i.source, i.local_path, i.phash,\n"
                               "                    s.vuzaviz_score, s.domain, d.keep, d.manual, i.is_thumbnail, "
                               "i.meta_json\n             " +
                                   f.text + "\n             ORDER BY i.last_seen DESC, i.item_id DESC LIMIT ? OFFSET ?");
        int n = bind(page);
        page.bind(n + 1, q.limit);
        page.bind(n + 2, q.offset);
        Listing out;
        while (page.executeStep()) out.ids.push_back(page.getColumn(0).getInt64());
        SQLite::Statement count(guard.db(), "SELECT COUNT(*) " + f.text);
        bind(count);
        count.executeStep();
        out.total = count.getColumn(0).getInt64();
        return out;
    }

    // A total marked stale (counted before the latest commit) is asked
    // for again until it is not; one not so marked must be exact.
    Listing ours(const LibraryQuery& q) {
        Listing out;
        const bool exact = gf::test::eventually([&] {
            auto page = library_page(*catalog, q);
            EXPECT_TRUE(page) << page.error().message;
            // Cleared on every attempt, or the ids of a retried page would be appended to those of
            // the previous one.
            out = {};
            // Answering true on an error ends the polling at once. The result keeps its default
            // total of -1, which no real count equals, so the caller's comparison fails as well.
            if (!page) return true;
            for (auto& r : page->rows) out.ids.push_back(r.item_id);
            out.total = page->total;
            return !page->total_stale;
        });
        EXPECT_TRUE(exact) << "the total stayed marked stale";
        return out;
    }

    static std::vector<LibraryQuery> filters() {
        // Sixteen filters with six reaches each give 96 queries. The order must be the same on
        // every call, because reopen_older pairs results taken before and after the reopening by
        // index alone.
        std::vector<LibraryQuery> out;
        auto add = [&](auto f) {
            // A page picks each tag clause's test by how far it reaches
            // against how many items the tag has: these reaches take both.
            for (auto [limit, offset] :
                 {std::pair<std::int64_t, std::int64_t>{120, 0}, {7, 0}, {7, 14}, {5, 1000}, {1, 0}, {1, 2}}) {
                LibraryQuery q;
                f(q);
                q.limit = limit;
                q.offset = offset;
                out.push_back(q);
            }
        };
        add([](LibraryQuery&) {});
        add([](LibraryQuery& q) { q.tag = "stone"; });
        add([](LibraryQuery& q) { q.tag = "STONE"; });
        add([](LibraryQuery& q) { q.tag = "nothing"; });
        add([](LibraryQuery& q) { q.material = "marble"; });
        // Angel exists here only as a source tag, so this must list nothing; marble occurs both as
        // a source tag and as a material and must be matched on the latter only.
        add([](LibraryQuery& q) { q.material = "angel"; });
        add([](LibraryQuery& q) { q.material = "basalt"; });
        add([](LibraryQuery& q) { q.q = "_x"; });
        add([](LibraryQuery& q) { q.q = "50%"; });
        add([](LibraryQuery& q) { q.domain = "Sculpture"; });
        add([](LibraryQuery& q) { q.min_score = 0.0; });
        add([](LibraryQuery& q) { q.min_score = 0.5; });
        add([](LibraryQuery& q) { q.kept = true; });
        add([](LibraryQuery& q) { q.kept = false; });
        add([](LibraryQuery& q) { q.tag = "angel"; q.domain = "Sculpture"; q.kept = true; });
        add([](LibraryQuery& q) { q.material = "marble"; q.min_score = 0.1; q.q = "kemono"; });
        return out;
    }

    static std::string describe(const LibraryQuery& q) {
        return "q=" + q.q.value_or("-") + " tag=" + q.tag.value_or("-") + " material=" + q.material.value_or("-") +
               " domain=" + q.domain.value_or("-") + " min=" + (q.min_score ? std::to_string(*q.min_score) : "-") +
               " kept=" + (q.kept ? (*q.kept ? "1" : "0") : "-") + " limit=" + std::to_string(q.limit) +
               " offset=" + std::to_string(q.offset);
    }
};

TEST_F(LibraryContractTest, PagesAndTotalsEqualTheContractStatements) {
    for (const auto& q : filters()) {
        auto want = contract(q);
        EXPECT_EQ(ours(q), want) << describe(q);
    }
    // The table reaches every branch: some filters list nothing, some list
    // fewer than a page, the unfiltered one pages through equal times.
    EXPECT_EQ(contract(LibraryQuery{}).total, 55);
}

// Many matches, all at the old end of a longer listing (a text only early
// items hold, a tag given up long ago, kept decisions of the first runs):
// the walk from the newest item finds none where an even spread would put
// them, and the page still holds the right items.
TEST_F(LibraryContractTest, MatchesOnlyAtTheOldEndAreListedAsTheStatementsListThem) {
    {
        // The enclosing block releases the guard and finalises the statements before the
        // comparisons below take the lock again. One transaction holds all the inserts, so the
        // listing sees either none or all of them.
        auto guard = lock_catalog(*catalog);
        guard.db().exec("BEGIN");
        SQLite::Statement item(guard.db(), "INSERT INTO items (source, source_item_id, local_path, meta_json, first_seen, last_seen)"
                                           " VALUES ('kemono', ?1, '/c/x.png', ?2, 1, ?3)");
        // One item may get two tags through this statement, each found by last_insert_rowid().
        // That works because inserts into a WITHOUT ROWID table leave that value alone; with a row
        // id on tags, the second tag would be attached to the wrong number.
        SQLite::Statement tag(guard.db(), "INSERT INTO tags (item_id, tag, kind) VALUES (last_insert_rowid(), ?1, 'source')");
        SQLite::Statement kept(guard.db(), "INSERT INTO decisions (item_id, keep, ts) VALUES (last_insert_rowid(), 1, 0)");
        for (int i = 0; i < 3000; ++i) {
            const bool early = i < 400;
            item.bind(1, "kemono:bulk:" + std::to_string(i));
            // All but the newest 300 are "wide", and one among those: the
            // walk's first stretch holds a match or none, and must go further.
            const bool wide = i < 2700 || i == 2900;
            item.bind(2, early ? R"({"title":"first series wide"})" : wide ? R"({"title":"wide later"})" : R"({"title":"later"})");
            // Later than any time SetUp assigned (those start at 1000 and grow by one per four
            // ids), so every bulk item is listed before the fixture's own, and a higher i is
            // newer.
            item.bind(3, 5000 + i);
            item.exec();
            item.reset();
            tag.bind(1, early ? "oldtag" : "newtag");
            tag.exec();
            tag.reset();
            if (wide) {
                tag.bind(1, "wide");
                tag.exec();
                tag.reset();
            }
            if (early) {
                kept.exec();
                kept.reset();
            }
        }
        guard.db().exec("COMMIT");
    }
    std::vector<LibraryQuery> queries;
    // The far offsets are set against the number of matches. The early filters match 400 items, so
    // offset 399 yields just the oldest and offset 300 a short page of 100. "Wide" matches 2701,
    // so offset 2650 leaves 51. With limit 1 and offset 0 it must find i = 2900, a hundred rows
    // down.
    for (auto [limit, offset] : {std::pair<std::int64_t, std::int64_t>{1, 0}, {1, 399}, {3, 0}, {3, 5}, {120, 0}, {120, 300}, {120, 2650}}) {
        for (int shape = 0; shape < 6; ++shape) {
            LibraryQuery q;
            q.limit = limit;
            q.offset = offset;
            if (shape == 0) q.q = "first series";
            if (shape == 1) q.q = "irs";
            if (shape == 2) q.tag = "oldtag";
            if (shape == 3) {
                q.tag = "oldtag";
                q.kept = true;
            }
            if (shape == 4) q.tag = "wide";
            if (shape == 5) q.q = "wide";
            queries.push_back(q);
        }
    }
    for (const auto& q : queries) EXPECT_EQ(ours(q), contract(q)) << describe(q);
}

TEST_F(LibraryContractTest, KeptTotalsAndTagCountsFollowEveryCommit) {
    // Totals, tag counts and statistics are kept between calls on each reader connection;
    // a commit of ours or of another program must never leave one stale.
    auto raw_counts = [&](const std::optional<std::string>& kind) {
        auto guard = lock_catalog(*catalog);
        // With one kind given, a plain count is enough, because item, tag and kind together are
        // the key. Over all kinds an item can hold the same tag more than once, hence DISTINCT.
        SQLite::Statement st(guard.db(), kind ? "SELECT tag, COUNT(*) c FROM tags WHERE kind=?1 GROUP BY tag ORDER BY c DESC LIMIT 50"
                                              : "SELECT tag, COUNT(DISTINCT item_id) c FROM tags GROUP BY tag ORDER BY c DESC LIMIT 50");
        if (kind) st.bind(1, *kind);
        std::vector<std::pair<std::string, std::int64_t>> out;
        while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
        return out;
    };
    // The result is compared with raw_counts as an ordered list, so tag_counts must return tags of
    // equal count in the same order as the plain statement does.
    auto listed_counts = [&](const std::optional<std::string>& kind) {
        auto r = tag_counts(*catalog, kind, 50);
        EXPECT_TRUE(r);
        std::vector<std::pair<std::string, std::int64_t>> out;
        if (r)
            for (auto& t : *r) out.emplace_back(t.tag, t.count);
        return out;
    };
    auto all = filters();
    auto compare = [&](const char* after) {
        // More calls than reader connections, so every one answers from what it kept.
        for (int round = 0; round < 10; ++round) {
            // A failed ASSERT leaves only this lambda, so the test goes on to the next write and
            // compares again; the label says after which step it failed.
            for (const auto& q : all) ASSERT_EQ(ours(q), contract(q)) << after << ": " << describe(q);
            for (const auto& kind : {std::optional<std::string>{}, std::optional<std::string>("source"),
                                     std::optional<std::string>("material"), std::optional<std::string>("domain"),
                                     std::optional<std::string>("user")})
                ASSERT_EQ(listed_counts(kind), raw_counts(kind)) << after << ": " << kind.value_or("all kinds");
            auto stats = catalog_stats(*catalog);
            ASSERT_TRUE(stats);
            ASSERT_EQ(stats->items, count("SELECT COUNT(*) FROM items")) << after;
            ASSERT_EQ(stats->tags, count("SELECT COUNT(*) FROM tags")) << after;
            ASSERT_EQ(stats->kept, count("SELECT COUNT(*) FROM decisions WHERE keep=1")) << after;
        }
    };
    // Must come before the writes: it fills whatever the readers keep, so that the later rounds
    // can show a kept value that outlived a commit.
    compare("before any write");
    // The new item touches several filters at once: its id holds a literal _x, its tags raise
    // existing counts, and the next statement makes it match the 50% search.
    add_item("kemono:late_x", "late", {"angel", "stone", "ruin"});
    exec("UPDATE items SET meta_json = '{\"title\":\"50% off\"}' WHERE source_item_id = 'kemono:late_x'");
    compare("after our writes");
    {
        // A separate connection to the same file, so these changes do not pass through the catalog
        // object. Each statement commits by itself. Between them they change which items are
        // listed, tag counts in both directions, and kept flags both ways, since 1 - keep swaps 0
        // and 1.
        SQLite::Database other((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        other.setBusyTimeout(5000);
        other.exec("UPDATE items SET local_path = NULL WHERE item_id % 7 = 0");
        other.exec("DELETE FROM tags WHERE tag = 'stone' AND item_id % 3 = 0");
        other.exec("UPDATE decisions SET keep = 1 - keep WHERE item_id % 5 = 2");
        other.exec("INSERT INTO tags (item_id, tag, kind) SELECT item_id, 'marble', 'material' FROM items WHERE item_id % 4 = 1"
                   " ON CONFLICT DO NOTHING");
    }
    compare("after another program's writes");
}

// An older catalog, reopened: the same rows and counts as before, on what
// the open made of it (checked by `after_open`).
void LibraryContractTest::reopen_older(const std::function<void(SQLite::Database&)>& make_older,
                                       const std::function<void()>& after_open) {
    // The expected listings come from the plain statements while the catalog still has its current
    // layout, so they do not depend on library_page.
    std::vector<Listing> before;
    for (const auto& q : filters()) before.push_back(contract(q));
    auto counts_before = tag_counts(*catalog, std::nullopt, 100);
    auto kind_before = tag_counts(*catalog, std::string("source"), 100);
    auto material_before = tag_counts(*catalog, std::string("material"), 100);
    ASSERT_TRUE(counts_before && kind_before && material_before);
    const auto tag_rows = count("SELECT COUNT(*) FROM tags");
    // The test lets go of its catalog before the file is altered, and the block below closes the
    // altering connection before open_catalog runs. Schema changes made while another connection
    // is using the file could meet its locks.
    catalog.reset();
    {
        SQLite::Database old((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        make_older(old);
    }
    auto reopened = open_catalog(dir / "catalog.db");
    ASSERT_TRUE(reopened) << reopened.error();
    // Has to precede after_open, whose checks query through this member.
    catalog = *reopened;
    after_open();
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), tag_rows);
    auto all = filters();
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(ours(all[i]), before[i]) << describe(all[i]);

    // The counts give the same tags with the same counts (ties in any order).
    auto as_set = [](const std::vector<TagCount>& v) {
        std::set<std::pair<std::string, std::int64_t>> out;
        for (auto& t : v) out.emplace(t.tag, t.count);
        return out;
    };
    auto counts_after = tag_counts(*catalog, std::nullopt, 100);
    auto kind_after = tag_counts(*catalog, std::string("source"), 100);
    auto material_after = tag_counts(*catalog, std::string("material"), 100);
    ASSERT_TRUE(counts_after && kind_after && material_after);
    EXPECT_EQ(as_set(*material_after), as_set(*material_before));
    EXPECT_EQ(as_set(*counts_after), as_set(*counts_before));
    EXPECT_EQ(as_set(*kind_after), as_set(*kind_before));
    // and the catalog still takes writes
    EXPECT_GT(add_item("kemono:after-open", "s-after", {"stone"}), 0);
}

// The tags table as earlier versions made it: with a row id.
void rebuild_tags_with_rowid(SQLite::Database& db) {
    // Those versions had no counting triggers (and a trigger naming a dropped table fails the rename).
    std::vector<std::string> triggers;
    {
        SQLite::Statement st(db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'counted%'");
        while (st.executeStep()) triggers.push_back(st.getColumn(0).getString());
    }
    for (const auto& t : triggers) db.exec("DROP TRIGGER " + t);
    db.exec("CREATE TABLE tags_with_rowid (item_id INTEGER NOT NULL, tag TEXT NOT NULL,"
            " kind TEXT NOT NULL DEFAULT 'source', score REAL, PRIMARY KEY (item_id, tag, kind),"
            " FOREIGN KEY (item_id) REFERENCES items(item_id) ON DELETE CASCADE)");
    db.exec("INSERT INTO tags_with_rowid SELECT item_id, tag, kind, score FROM tags");
    // Also removes every index on the old table, so callers that want older tag indexes must
    // create them after this function. The rename then gives the new table's key index the name
    // sqlite_autoindex_tags_1.
    db.exec("DROP TABLE tags");
    db.exec("ALTER TABLE tags_with_rowid RENAME TO tags");
}

// Tells the two layouts apart by that index: SQLite lists a separate automatic index for this
// primary key only when the table has a row id. A WITHOUT ROWID table is itself stored by its key
// and has no such entry.
bool tags_keyed_by_rowid(LibraryContractTest& t) {
    return t.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_autoindex_tags_1'") == 1;
}

TEST_F(LibraryContractTest, AnOlderCatalogGainsTheIndexesAndListsTheSameRows) {
    const char* added[] = {"idx_items_listed_seen", "idx_tags_tag_kind_item", "idx_tags_other_kinds"};
    reopen_older(
        [&](SQLite::Database& old) {
            // The catalog as an earlier version left it: tags with a row
            // id, none of the new indexes, the index on (tag, kind) they
            // replace, the indexes no statement uses, and no planner
            // statistics.
            rebuild_tags_with_rowid(old);
            // Only the items index needs dropping by hand, as the indexes on tags went with the
            // table in the rebuild.
            old.exec("DROP INDEX idx_items_listed_seen");
            // and the listing's indexes of the versions between: with the
            // path, and before that descending
            old.exec("CREATE INDEX idx_items_listed_by_seen ON items(last_seen, item_id, local_path)"
                     " WHERE local_path IS NOT NULL");
            old.exec("CREATE INDEX idx_items_listed ON items(last_seen DESC, item_id DESC, local_path)"
                     " WHERE local_path IS NOT NULL");
            old.exec("CREATE INDEX idx_tags_tag ON tags(tag, kind)");
            // and the two tag indexes of the version between
            old.exec("CREATE INDEX idx_tags_tag_item ON tags(tag, item_id)");
            old.exec("CREATE INDEX idx_tags_kind_tag ON tags(kind, tag, item_id)");
            old.exec("CREATE INDEX idx_items_phash ON items(phash)");
            old.exec("CREATE INDEX idx_items_src ON items(source)");
            old.exec("CREATE INDEX idx_items_seen ON items(last_seen DESC)");
            old.exec("CREATE INDEX idx_scores_vuzaviz ON scores(vuzaviz_score)");
            old.exec("DROP TABLE IF EXISTS sqlite_stat1");
            // Confirms that the old layout was really produced; otherwise the checks after opening
            // could pass without any conversion having taken place.
            ASSERT_TRUE(old.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_autoindex_tags_1'")
                            .getInt());
        },
        [&] {
            EXPECT_FALSE(tags_keyed_by_rowid(*this));
            EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = 'tags'").find("WITHOUT ROWID"),
                      std::string::npos);
            for (const char* name : added)
                EXPECT_EQ(
                    count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + name + "'"),
                    1)
                    << name;
            for (const char* gone : {"idx_items_listed", "idx_items_listed_by_seen", "idx_tags_tag", "idx_tags_tag_item", "idx_tags_kind_tag", "idx_items_phash",
                                     "idx_items_src", "idx_items_seen", "idx_scores_vuzaviz"})
                EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + gone + "'"), 0)
                    << gone;
            // The statistics table was dropped above, so a row for the new index shows that
            // opening the catalog gathered statistics after creating it.
            EXPECT_GT(count("SELECT COUNT(*) FROM sqlite_stat1 WHERE idx='idx_items_listed_seen'"), 0);
            EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
        });
}

TEST_F(LibraryContractTest, AnOlderTagsTableThatCannotBeRebuiltIsKeptAndServes) {
    // The rebuild refused part way (here: its new table's name is taken):
    // the open goes on with the table as it was, rows and all.
    reopen_older(
        [](SQLite::Database& old) {
            rebuild_tags_with_rowid(old);
            old.exec("CREATE TABLE tags_by_key (x)");
        },
        [&] {
            // The table still has its row id, yet the index below was added to it all the same.
            // The rest of reopen_older then compares listings, counts and a write on this layout,
            // so a refused rebuild must cost neither rows nor correct answers.
            EXPECT_TRUE(tags_keyed_by_rowid(*this));
            EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_tags_tag_kind_item'"),
                      1);
        });
}

}  // namespace
}  // namespace gf::store::test
