#include "catalog_fixture.hpp"
#include "store/library_reads.hpp"
#include "store/pool.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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

// What a burst of library reads holds: their threads are busy, and what is
// still asked for waits for them, not for a thread the run's work needs.
struct ReadBurst {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
};

asio::awaitable<void> one_read(ReadBurst& b) {
    auto read = run_library_read([&b] {
        const int now = ++b.running;
        int seen = b.most.load();
        while (now > seen && !b.most.compare_exchange_weak(seen, now)) {
        }
        while (!b.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --b.running;
        return true;
    });
    auto done = co_await std::move(read);
    EXPECT_TRUE(done && *done);
    ++b.finished;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(LibraryReads, ABurstHoldsOnlyItsOwnThreadsAndLeavesTheBlockingPoolFree) {
    auto& io = io_for_tests();
    const std::size_t baseline = async::blocking_tasks_in_flight();
    auto flow = [](ReadBurst& b, int reads, std::size_t baseline) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < reads; ++i) asio::co_spawn(ex, one_read(b), asio::detached);
        const auto taken_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (b.running < static_cast<int>(library_read_threads()) && std::chrono::steady_clock::now() < taken_by) {
            auto p = pause(std::chrono::milliseconds(1));
            co_await std::move(p);
        }
        // Every library thread is taken and more reads wait: other blocking
        // work still runs at once.
        auto other = async::run_blocking([&b] { return b.running.load(); });
        auto busy = co_await std::move(other);
        EXPECT_TRUE(busy);
        if (busy) {
            EXPECT_EQ(*busy, static_cast<int>(library_read_threads()));
        }
        EXPECT_EQ(b.finished, 0);
        // Held and waiting reads alike keep the runtime from being torn down.
        EXPECT_GE(async::blocking_tasks_in_flight(), baseline + static_cast<std::size_t>(reads));
        b.release = true;
        const auto done_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (b.finished < reads && std::chrono::steady_clock::now() < done_by) {
            auto p = pause(std::chrono::milliseconds(1));
            co_await std::move(p);
        }
    };
    ReadBurst b;
    const int reads = 3 * static_cast<int>(library_read_threads());
    gf::test::run_async(io, flow(b, reads, baseline));
    EXPECT_EQ(b.finished, reads);
    EXPECT_EQ(b.most, static_cast<int>(library_read_threads()));
    (void)gf::test::eventually([&] { return async::blocking_tasks_in_flight() <= baseline; });
    EXPECT_EQ(async::blocking_tasks_in_flight(), baseline);
}

}  // namespace
}  // namespace gf::store::test
