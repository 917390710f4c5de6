#pragma once
// A real catalog file in a fresh folder, plus raw SQL access for arranging
// and inspecting rows the operations under test do not expose.
#include "store/catalog.hpp"
#include "store/items.hpp"
#include "store/library_query.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <memory>
#include <optional>
#include <string>

namespace gf::store::test {

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_catalog(dir.path() / "catalog.db");
        ASSERT_TRUE(opened) << opened.error();
        catalog = *opened;
    }

    // Runs SQL that returns no rows.
    void exec(const std::string& sql) {
        auto guard = lock_catalog(*catalog);
        guard.db().exec(sql);
    }

    // First column of the first row as text ("NULL" for a NULL, "" for no row).
    std::string scalar(const std::string& sql) {
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(), sql);
        if (!st.executeStep()) return "";
        auto c = st.getColumn(0);
        return c.isNull() ? "NULL" : c.getString();
    }

    std::int64_t count(const std::string& sql) { return std::stoll(scalar(sql)); }

    // Binds the filter's parameters; how many there were.
    static int bind_filter(SQLite::Statement& st, const LibraryFilter& f) {
        int n = 0;
        for (const auto& p : f.params) {
            if (const auto* t = std::get_if<std::string>(&p)) st.bind(++n, *t);
            else st.bind(++n, std::get<double>(p));
        }
        return n;
    }

    // A listing's total counted afresh by the listing's own filter statement.
    std::int64_t fresh_total(const LibraryQuery& q) {
        const auto f = build_library_filter(q.q, q.tag, q.material, q.domain, q.min_score, q.kept.value_or(false));
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(), "SELECT COUNT(*) " + f.text);
        bind_filter(st, f);
        st.executeStep();
        return st.getColumn(0).getInt64();
    }

    // A page of the filter's matches in the listing's order, found by the
    // filter itself, item by item.
    std::vector<std::int64_t> fresh_page_ids(const LibraryQuery& q) {
        const auto f = build_library_filter(q.q, q.tag, q.material, q.domain, q.min_score, q.kept.value_or(false));
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(), "SELECT i.item_id " + f.text +
                                             " ORDER BY i.last_seen DESC, i.item_id DESC LIMIT ? OFFSET ?");
        int n = bind_filter(st, f);
        st.bind(++n, q.limit);
        st.bind(++n, q.offset);
        std::vector<std::int64_t> ids;
        while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
        return ids;
    }

    // Registers a downloaded item with a cached file and source tags.
    std::int64_t add_item(const std::string& source_item_id, const std::string& sha = "sha-default",
                          std::vector<std::string> tags = {}) {
        FetchedItem f;
        f.source = source_item_id.substr(0, source_item_id.find(':'));
        f.source_item_id = source_item_id;
        f.image_url = "https://img.example/" + source_item_id;
        f.ext = "png";
        f.meta_json = R"({"title":"t"})";
        f.sha256 = sha;
        f.local_path = (dir.path() / "cache" / (sha + ".png")).string();
        f.served_url = f.image_url;
        for (auto& t : tags) f.tags.push_back(TagEntry{t, std::nullopt});
        register_item(*catalog, f);
        auto row = item_by_source_id(*catalog, source_item_id);
        EXPECT_TRUE(row && *row);
        return row && *row ? (*row)->item_id : -1;
    }

    bool set_kind(std::int64_t item_id, const std::string& kind, const std::vector<TagEntry>& tags) {
        return replace_tags(*catalog, item_id, kind, tags).has_value();
    }

    // (tag, kind) rows of an item, ordered by kind then tag.
    std::vector<std::pair<std::string, std::string>> tags_of(std::int64_t item_id) {
        auto guard = lock_catalog(*catalog);
        SQLite::Statement st(guard.db(), "SELECT tag, kind FROM tags WHERE item_id=?1 ORDER BY kind, tag");
        st.bind(1, item_id);
        std::vector<std::pair<std::string, std::string>> out;
        while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
        return out;
    }

    gf::test::TempDir dir{"gf-store"};
    std::shared_ptr<Catalog> catalog;
};

}  // namespace gf::store::test
