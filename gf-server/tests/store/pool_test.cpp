#include "catalog_fixture.hpp"
#include "store/pool.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

namespace gf::store::test {
namespace {

namespace asio = boost::asio;

// The pool thread still holds the awaiting side's executor for a moment
// after the coroutine resumed, so the context must outlive each test.
asio::io_context& io_for_tests() {
    static asio::io_context io;
    return io;
}

TEST_F(CatalogTest, PoolFormsRunOnTheBlockingPool) {
    auto& io = io_for_tests();
    auto flow = [](std::shared_ptr<Catalog> c) -> asio::awaitable<void> {
        FetchedItem f{.source = "k", .source_item_id = "k:1", .sha256 = "s", .local_path = "/p"};
        auto reg = co_await pool::register_item(c, f);
        EXPECT_TRUE(reg);
        auto row = co_await pool::item_by_source_id(c, "k:1");
        EXPECT_TRUE(row && *row);
        auto absent = co_await pool::item_by_source_id(c, "k:2");
        EXPECT_TRUE(absent && !*absent);
        ItemOutcome o{.source_item_id = "k:1", .model_version = "m", .store_scores = true, .scores = {{.vuzaviz_score = 0.5f}},
                      .keep = true, .manual = true, .run_id = "r"};
        auto rec = co_await pool::record_outcome(c, o);
        EXPECT_TRUE(rec);
        auto hit = co_await pool::cached_scores(c, "k:1", "m");
        EXPECT_TRUE(hit && *hit && (*hit)->scores.vuzaviz_score == 0.5);
        auto prior = co_await pool::prior_decision(c, "k:1");
        EXPECT_TRUE(prior && *prior && **prior && (**prior)->manual);
    };
    gf::test::run_async(io, flow(catalog));
}

TEST_F(CatalogTest, PoolLookupTurnsCatalogErrorIntoAbsent) {
    add_item("k:1");
    exec("UPDATE items SET sha256 = x'01'");
    auto& io = io_for_tests();
    auto flow = [](std::shared_ptr<Catalog> c) -> asio::awaitable<void> {
        auto row = co_await pool::item_by_source_id(c, "k:1");
        EXPECT_TRUE(row);
        EXPECT_FALSE(*row);
    };
    gf::test::run_async(io, flow(catalog));
}

}  // namespace
}  // namespace gf::store::test
