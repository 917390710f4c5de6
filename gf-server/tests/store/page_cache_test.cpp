// The page cache layer skips truncations that SQLite's own cache would only
// walk its table for; a skip at the wrong moment would leave the writer a
// page from a rolled-back transaction to write back later. These tests
// exercise the moments that matter: index splits (which park a page under
// the lock byte's number), a transaction that grows the file and is rolled
// back, and writes after it, then read the file back from fresh connections.
#include "store/catalog.hpp"
#include "store/engine/page_cache.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>

namespace gf::store::test {
namespace {

std::string random_key(std::mt19937& rng) {
    std::string s(40, 'a');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Random keys split leaves all over the index, each split parking a page.
void insert_rows(CatalogGuard& guard, std::mt19937& rng, int from, int n) {
    SQLite::Statement st(guard.db(), "INSERT INTO presets (name, mode, config_json, updated) VALUES (?1, 'vuzaviz', ?2, ?3)");
    for (int i = from; i < from + n; ++i) {
        st.bind(1, random_key(rng) + std::to_string(i));
        st.bind(2, std::string(300, static_cast<char>('a' + i % 26)));
        st.bind(3, i);
        st.exec();
        st.reset();
    }
}

TEST(PageCache, RolledBackGrowthBetweenSplitsLeavesTheFileWhole) {
    // First use of SQLite in this process: the layer is in place for every
    // connection below.
    ASSERT_TRUE(engine::install_page_cache());
    gf::test::TempDir dir("gf-page-cache");
    auto path = dir / "catalog.db";
    auto opened = open_catalog(path);
    ASSERT_TRUE(opened) << opened.error();
    auto& catalog = **opened;
    std::mt19937 rng(7);

    // A connection that keeps its pages between reads: each commit of the
    // writer must empty its cache, or it reads what the rows were before.
    SQLite::Database watcher(path.string(), SQLite::OPEN_READONLY);
    std::int64_t bumps = 0;
    int next = 0;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(catalog.write([&](CatalogGuard& g) -> CatalogResult<void> {
            insert_rows(g, rng, next, 400);
            return {};
        }));
        next += 400;
        ASSERT_EQ(watcher.execAndGet("SELECT COUNT(*) FROM presets").getInt(), next);
        ASSERT_TRUE(catalog.write([&](CatalogGuard& g) -> CatalogResult<void> {
            g.db().exec("UPDATE presets SET updated = updated + 1");
            return {};
        }));
        bumps += next;
        const std::int64_t inserted = static_cast<std::int64_t>(next) * (next - 1) / 2;
        ASSERT_EQ(watcher.execAndGet("SELECT SUM(updated) FROM presets").getInt64(), inserted + bumps) << round;
        // Grows the file by some hundreds of pages and splits more, then
        // fails: the whole transaction is undone and the file shrinks back.
        auto failed = catalog.write([&](CatalogGuard& g) -> CatalogResult<void> {
            insert_rows(g, rng, 1'000'000 + round * 1000, 900);
            throw SQLite::Exception("undo this one", SQLITE_ABORT);
        });
        EXPECT_FALSE(failed);
    }
    // Writes after the last rollback reuse the page numbers it gave back.
    ASSERT_TRUE(catalog.write([&](CatalogGuard& g) -> CatalogResult<void> {
        insert_rows(g, rng, next, 400);
        return {};
    }));
    next += 400;

    // Read back from connections that did not take part: what the writer
    // wrote to the log and the file is all there is to see.
    for (int pass = 0; pass < 2; ++pass) {
        SQLite::Database fresh(path.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(fresh.execAndGet("PRAGMA integrity_check").getString(), "ok");
        EXPECT_EQ(fresh.execAndGet("SELECT COUNT(*) FROM presets").getInt(), next);
        EXPECT_EQ(fresh.execAndGet("SELECT COUNT(*) FROM presets WHERE name GLOB '*[0-9][0-9][0-9][0-9][0-9][0-9][0-9]'").getInt(), 0);
        EXPECT_EQ(fresh.execAndGet("SELECT COUNT(*) FROM presets WHERE length(config_json) <> 300").getInt(), 0);
        // The second pass reads the file alone, after the log is copied back.
        auto guard = lock_catalog(catalog);
        guard.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
}

}  // namespace
}  // namespace gf::store::test
