// The library's text search, served from the text index, finds exactly what
// the LIKE scan of every item finds: substrings, ASCII letters in any case,
// other letters as written, the LIKE wildcards as plain characters.
#include "catalog_fixture.hpp"
#include "support/eventually.hpp"
#include "store/library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace gf::store::test {
namespace {

class TextSearchTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        const char* metas[] = {
            R"({"title":"Marble Angel"})",
            R"({"title":"marble angel, 50% off"})",
            R"({"title":"50 percent"})",
            R"({"title":"a_b and axb"})",
            R"({"title":"Été à Paris"})",
            R"({"title":"ÉTÉ À PARIS"})",
            R"({"title":"Straße"})",
            R"({"title":"STRASSE"})",
            R"({"title":"say \"hi\" now"})",
            R"({"title":"back\\slash"})",
            R"({"title":"日本語のタイトル"})",
            R"({"creator":"Ἀθῆναι ὈΔΥΣΣΕΎΣ"})",
            R"({"title":"tab	here"})",
            "not json at all: MiXeD CaSe",
        };
        int n = 0;
        for (const char* meta : metas) {
            FetchedItem f;
            f.source = "kemono";
            f.source_item_id = "kemono:post" + std::to_string(n);
            f.meta_json = meta;
            f.sha256 = "sha" + std::to_string(n);
            f.local_path = "/cache/sha" + std::to_string(n) + ".png";
            ASSERT_TRUE(register_item(*catalog, f));
            ++n;
        }
        // One without a file: never listed, whatever it holds.
        FetchedItem f;
        f.source = "kemono";
        f.source_item_id = "kemono:unlisted";
        f.meta_json = R"({"title":"Marble Angel"})";
        ASSERT_TRUE(register_item(*catalog, f));
    }

    // The source ids the LIKE scan finds for q, by the listing's own filter.
    std::set<std::string> scanned(const std::string& q) {
        const auto f = build_library_filter(q, {}, {}, {}, {}, false);
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(), "SELECT i.source_item_id " + f.text);
        int n = 0;
        for (const auto& p : f.params) st.bind(++n, std::get<std::string>(p));
        std::set<std::string> out;
        while (st.executeStep()) out.insert(st.getColumn(0).getString());
        return out;
    }

    std::pair<std::set<std::string>, std::int64_t> searched(const std::string& q) {
        LibraryQuery query;
        query.q = q;
        query.limit = 500;
        // A total marked stale (counted before the latest commit) is asked
        // for again until it is not.
        std::set<std::string> out;
        std::int64_t total = -1;
        const bool exact = gf::test::eventually([&] {
            auto page = library_page(*catalog, query);
            EXPECT_TRUE(page) << page.error().message;
            out.clear();
            if (!page) return true;
            for (const auto& row : page->rows) out.insert(row.source_item_id);
            total = page->total;
            return !page->total_stale;
        });
        EXPECT_TRUE(exact) << "the total stayed marked stale";
        return {out, total};
    }

    void expect_same_as_scan(const std::vector<std::string>& texts) {
        for (const auto& q : texts) {
            const auto want = scanned(q);
            const auto [got, total] = searched(q);
            EXPECT_EQ(got, want) << "q=" << q;
            EXPECT_EQ(total, static_cast<std::int64_t>(want.size())) << "q=" << q;
        }
    }
};

const std::vector<std::string> texts = {
    // ASCII in any case, as substrings, across the JSON's punctuation
    "marble", "MARBLE ANGEL", "rble An", "title\":\"m", "kemono:post1", "POST1", "mixed case",
    // the wildcards and the escape character are plain characters
    "50%", "50% off", "a_b", "x_b", "%", "_", "back\\slash", "\\sl", "say \"hi\"", "\"hi\"",
    // beyond ASCII: as written only, no folding, no expansion
    "été", "ÉTÉ", "Été", "à paris", "À PARIS", "straße", "STRASSE", "strasse", "ß",
    "日本語", "のタイ", "本", "ὀδυσσεύς", "ὈΔΥΣΣΕΎΣ", "Ἀθῆ",
    // two characters or less, a tab, none found
    "ar", "an", "e", "b\th", "nothing like it", "zzz",
};

TEST_F(TextSearchTest, FindsWhatTheScanFinds) { expect_same_as_scan(texts); }

TEST_F(TextSearchTest, FollowsTheItemsAsTheyChange) {
    // New texts, changed texts, texts gone, an item removed, another
    // program's writes: the index follows every one.
    exec("UPDATE items SET meta_json = '{\"title\":\"granite devil\"}' WHERE source_item_id = 'kemono:post0'");
    exec("UPDATE items SET source_item_id = 'kemono:renamed' WHERE source_item_id = 'kemono:post2'");
    exec("UPDATE items SET meta_json = NULL WHERE source_item_id = 'kemono:post3'");
    exec("UPDATE items SET local_path = '/cache/late.png' WHERE source_item_id = 'kemono:unlisted'");
    exec("DELETE FROM items WHERE source_item_id = 'kemono:post1'");
    {
        SQLite::Database other((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        other.setBusyTimeout(5000);
        other.exec("UPDATE items SET meta_json = '{\"title\":\"Marble again\"}' WHERE source_item_id = 'kemono:post4'");
        other.exec("INSERT INTO items (source, source_item_id, local_path, meta_json, first_seen, last_seen)"
                   " VALUES ('kemono', 'kemono:outside', '/x', '{\"title\":\"marble from outside\"}', 1, 1)");
    }
    expect_same_as_scan(texts);
    expect_same_as_scan({"granite", "renamed", "marble again", "from outside"});

    // and from an index built afresh when a catalog is opened without one
    catalog.reset();
    {
        SQLite::Database old((dir / "catalog.db").string(), SQLite::OPEN_READWRITE);
        old.exec("DROP TRIGGER items_text_in; DROP TRIGGER items_text_out; DROP TRIGGER items_text_changed;"
                 " DROP TABLE items_text;");
        old.exec("UPDATE items SET meta_json = '{\"title\":\"written while unindexed\"}' WHERE source_item_id = 'kemono:post5'");
    }
    auto reopened = open_catalog(dir / "catalog.db");
    ASSERT_TRUE(reopened) << reopened.error();
    catalog = *reopened;
    expect_same_as_scan(texts);
    expect_same_as_scan({"unindexed", "granite"});
}

}  // namespace
}  // namespace gf::store::test
