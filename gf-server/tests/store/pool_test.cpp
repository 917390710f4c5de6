/*
 * Runs the coroutine forms of the catalog calls and of library reads, and checks which threads
 * they take and what each caller gets back. The first two tests drive a single flow to its end
 * with run_async. The queueing test runs its own io_context on a second thread, so that the test
 * thread can decide when the held writer is let go. The last one parks reads on a shared ReadBurst
 * until its flow releases them. Results are nested: the outer layer says whether the pool call
 * gave a result, the inner ones hold the catalog's answer.
 */
#include "catalog_fixture.hpp"
#include "store/library_reads.hpp"
#include "store/pool.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gf::store::test {
namespace {

namespace asio = boost::asio;

// The pool thread still holds the awaiting side's executor for a moment
// after the coroutine resumed, so the context must outlive each test.
asio::io_context& io_for_tests() {
    // Built on the first call and kept until the process exits, so the tests that use it share one
    // context.
    static asio::io_context io;
    return io;
}

TEST_F(CatalogTest, PoolFormsRunOnTheBlockingPool) {
    auto& io = io_for_tests();
    auto flow = [](std::shared_ptr<Catalog> c) -> asio::awaitable<void> {
        // The registration is awaited before the rest, because every later call but the one for
        // k:2 needs the row of k:1.
        FetchedItem f{.source = "k", .source_item_id = "k:1", .sha256 = "s", .local_path = "/p"};
        auto reg = co_await pool::register_item(c, f);
        EXPECT_TRUE(reg);
        auto row = co_await pool::item_by_source_id(c, "k:1");
        EXPECT_TRUE(row && *row);
        auto absent = co_await pool::item_by_source_id(c, "k:2");
        EXPECT_TRUE(absent && !*absent);
        // 0.5 has an exact binary form, so the float written here equals the value read back. The
        // model version must be the one cached_scores is asked for.
        ItemOutcome o{.source_item_id = "k:1", .model_version = "m", .store_scores = true, .scores = {{.vuzaviz_score = 0.5f}},
                      .keep = true, .manual = true, .run_id = "r"};
        auto rec = co_await pool::record_outcome(c, o);
        EXPECT_TRUE(rec);
        auto hit = co_await pool::cached_scores(c, "k:1", "m");
        EXPECT_TRUE(hit && *hit && (*hit)->scores.vuzaviz_score == 0.5);
        // Three layers are opened here: the pool's result, the catalog's result, and the optional
        // decision, which is empty for an undecided item.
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
        // The outer result holds and the inner one is empty, just as for an id that was never
        // registered, so a caller of this form can't tell the two apart.
        EXPECT_TRUE(row);
        EXPECT_FALSE(*row);
    };
    gf::test::run_async(io, flow(catalog));
}

// The run's writes queued while the writer was busy go in a few shared
// transactions, and each still gets its own outcome: a registration the
// catalog refuses fails alone, an outcome for an unknown item says so, and
// everything else is saved.
TEST_F(CatalogTest, PoolWritesQueuedTogetherKeepTheirOwnOutcomes) {
    add_item("k:known");
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so the
    // writes sharing it with k:13 can still commit.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.source_item_id = 'k:13' "
         "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    constexpr int registrations = 140;
    struct Seen {
        // Each coroutine fills only the slot of its own index. A slot still empty at the end means
        // the pool call gave no result, which is not the same as a refusal by the catalog.
        std::vector<std::optional<CatalogResult<void>>> registered = std::vector<std::optional<CatalogResult<void>>>(registrations);
        std::optional<CatalogResult<bool>> known, unknown;
        std::atomic<int> done{0};
        std::atomic<bool> all_queued{false};
    } seen;
    asio::io_context io;
    // Read after the setup writes, so they don't count. The limit at the end is 1 + (140 + 3 - 1 +
    // 63) / 64 = 1 + 205 / 64 = 4 commits for 143 writes.
    const auto commits_before = catalog->commits();
    // The writer held elsewhere, so the writes queue behind it.
    std::atomic<bool> held{false}, release{false};
    std::thread writer_busy([this, &held, &release] {
        auto guard = lock_catalog(*catalog);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The guard must be taken before the loop starts, or early writes could commit one by one and
    // pass the limit. EXPECT is used while a thread is joinable, since returning from the test
    // would destroy it and end the process.
    EXPECT_TRUE(gf::test::eventually([&] { return held.load(); }));
    // The lambda is a temporary, gone before its coroutine runs. What it needs is passed as
    // parameters, which are kept in the coroutine frame; captures would dangle.
    for (int i = 0; i < registrations; ++i)
        asio::co_spawn(io, [](std::shared_ptr<Catalog> c, int i, Seen* s) -> asio::awaitable<void> {
            FetchedItem f{.source = "k", .source_item_id = "k:" + std::to_string(i),
                          .meta_json = R"({"title":"granite statue )" + std::to_string(i) + R"("})",
                          .sha256 = "s" + std::to_string(i), .local_path = "/p" + std::to_string(i),
                          .tags = {TagEntry{"t" + std::to_string(i), std::nullopt}}};
            auto w = pool::register_item(std::move(c), std::move(f));
            auto r = co_await std::move(w);
            if (r) s->registered[static_cast<std::size_t>(i)] = std::move(*r);
            ++s->done;
        }(catalog, i, &seen), asio::detached);
    // A registration seen again, with new texts, among the new ones.
    asio::co_spawn(io, [](std::shared_ptr<Catalog> c, Seen* s) -> asio::awaitable<void> {
        FetchedItem f{.source = "k", .source_item_id = "k:known", .meta_json = R"({"title":"marble"})",
                      .sha256 = "sha-default", .local_path = "/known"};
        auto w = pool::register_item(std::move(c), std::move(f));
        auto r = co_await std::move(w);
        EXPECT_TRUE(r && *r);
        ++s->done;
    }(catalog, &seen), asio::detached);
    for (const char* id : {"k:known", "k:none"})
        asio::co_spawn(io, [](std::shared_ptr<Catalog> c, std::string id, Seen* s) -> asio::awaitable<void> {
            ItemOutcome o{.source_item_id = id, .keep = true, .run_id = "r"};
            auto w = pool::record_outcome(std::move(c), std::move(o));
            auto r = co_await std::move(w);
            // The conditional yields the member itself, so the result is moved straight into the
            // chosen slot.
            if (r) (id == "k:known" ? s->known : s->unknown) = std::move(*r);
            ++s->done;
        }(catalog, id, &seen), asio::detached);
    // Run after every write above has started and queued.
    asio::post(io, [&seen] { seen.all_queued = true; });
    // Started after everything is spawned, so run() can't return early for want of work. It
    // returns once the last coroutine has ended.
    std::thread loop([&io] { io.run(); });
    EXPECT_TRUE(gf::test::eventually([&] { return seen.all_queued.load(); }));
    release = true;
    writer_busy.join();
    // 140 registrations, the repeated one and two outcomes make 143.
    EXPECT_TRUE(gf::test::eventually([&] { return seen.done.load() == registrations + 3; }));
    loop.join();

    for (int i = 0; i < registrations; ++i) {
        SCOPED_TRACE(i);
        const auto& r = seen.registered[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r);
        if (i == 13) {
            ASSERT_FALSE(*r);
            EXPECT_NE(r->error().message.find("refused here"), std::string::npos) << r->error().message;
        } else {
            EXPECT_TRUE(*r) << r->error().message;
        }
    }
    // 140 less the refused one is 139. An item row created for k:none would match the pattern too
    // and make it 140.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE source_item_id LIKE 'k:%' AND source_item_id <> 'k:known'"),
              registrations - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE source_item_id = 'k:13'"), 0);
    // The tag t13 must be missing as well: a refused registration leaves nothing of itself behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE kind = 'source' AND tag LIKE 't%'"), registrations - 1);
    ASSERT_TRUE(seen.known && seen.unknown);
    ASSERT_TRUE(*seen.known) << seen.known->error().message;
    EXPECT_TRUE(**seen.known);
    ASSERT_TRUE(*seen.unknown) << seen.unknown->error().message;
    // An unknown item is a successful call that answers false, not an error.
    EXPECT_FALSE(**seen.unknown);
    EXPECT_EQ(count("SELECT COUNT(*) FROM decisions"), 1);
    // The text index holds what the rows hold, the changed texts included.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_text WHERE items_text MATCH '\"gra\" AND \"nit\"'"), registrations - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items_text WHERE items_text MATCH '\"mar\" AND \"rbl\"'"), 1);
    // This command makes the full-text module check its index and raise an error when it finds it
    // inconsistent.
    EXPECT_NO_THROW(exec("INSERT INTO items_text (items_text) VALUES ('integrity-check')"));
    // The first write may have gone alone; the rest shared a commit per 64.
    EXPECT_LE(catalog->commits() - commits_before, 1u + (registrations + 3 - 1 + 63) / 64);
}

// What a burst of library reads holds: their threads are busy, and what is
// still asked for waits for them, not for a thread the run's work needs.
struct ReadBurst {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
};

// Holds the burst by reference, so the burst must outlive every read. The read's body runs on a
// library thread, while finished is raised on the awaiting side.
asio::awaitable<void> one_read(ReadBurst& b) {
    auto read = run_library_read([&b] {
        const int now = ++b.running;
        int seen = b.most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen
        // 2, another read storing 4 makes seen 4, and the loop ends without lowering it.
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

// Suspends on a timer instead of sleeping, so the context's thread stays free to resume other
// coroutines.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(LibraryReads, ABurstHoldsOnlyItsOwnThreadsAndLeavesTheBlockingPoolFree) {
    auto& io = io_for_tests();
    // Tasks of earlier tests may still be counted, so later checks compare with this figure and
    // not with zero.
    const std::size_t baseline = async::blocking_tasks_in_flight();
    auto flow = [](ReadBurst& b, int reads, std::size_t baseline) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < reads; ++i) asio::co_spawn(ex, one_read(b), asio::detached);
        // With a deadline, a burst that never fills its threads fails the checks below instead of
        // hanging the test.
        const auto taken_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (b.running < static_cast<int>(library_read_threads()) && std::chrono::steady_clock::now() < taken_by) {
            auto p = pause(std::chrono::milliseconds(1));
            co_await std::move(p);
        }
        // Every library thread is taken and more reads wait: other blocking
        // work still runs at once.
        auto other = async::run_blocking([&b] { return b.running.load(); });
        auto busy = co_await std::move(other);
        // ASSERT macros leave with a plain return, which a coroutine can't contain, so the value
        // is read under an if.
        EXPECT_TRUE(busy);
        if (busy) {
            EXPECT_EQ(*busy, static_cast<int>(library_read_threads()));
        }
        EXPECT_EQ(b.finished, 0);
        // Held and waiting reads alike keep the runtime from being torn down.
        EXPECT_GE(async::blocking_tasks_in_flight(), baseline + static_cast<std::size_t>(reads));
        // Every path must get here, or the held reads would spin for good. Reads that were still
        // waiting find the flag set and end at once.
        b.release = true;
        const auto done_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (b.finished < reads && std::chrono::steady_clock::now() < done_by) {
            auto p = pause(std::chrono::milliseconds(1));
            co_await std::move(p);
        }
    };
    ReadBurst b;
    // With 4 library threads this makes 12 reads: 4 hold the threads and 8 wait.
    const int reads = 3 * static_cast<int>(library_read_threads());
    gf::test::run_async(io, flow(b, reads, baseline));
    EXPECT_EQ(b.finished, reads);
    // Equality checks both sides: the burst filled every library thread and at no moment ran more
    // reads than that.
    EXPECT_EQ(b.most, static_cast<int>(library_read_threads()));
    (void)gf::test::eventually([&] { return async::blocking_tasks_in_flight() <= baseline; });
    EXPECT_EQ(async::blocking_tasks_in_flight(), baseline);
}

}  // namespace
}  // namespace gf::store::test
