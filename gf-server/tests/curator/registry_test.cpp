// The job registry, the halt flags and manual decisions.
#include "curator/pipeline/curator.hpp"

#include "gf/async/race.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace gf::curator {
namespace {

using namespace std::chrono_literals;

// Builds a job that no pipeline runs, so a test sets its items, stats and flags by hand.
std::shared_ptr<CuratorJob> job(std::string id) { return std::make_shared<CuratorJob>(std::move(id), "q", CurateParams{}); }

// The job comes in by value, so the coroutine frame keeps it alive across the await. The write
// guard is held until the coroutine ends.
asio::awaitable<void> finish(std::shared_ptr<CuratorJob> j) {
    auto op = j->stats.write();
    auto st = co_await std::move(op);
    st->finished = true;
}

// A finished job is marked before it is registered, so the registry already sees it as finished
// when it makes room for it.
asio::awaitable<void> add(std::shared_ptr<Curator> c, std::string id, bool finished) {
    auto j = job(std::move(id));
    if (finished) {
        auto f = finish(j);
        co_await std::move(f);
    }
    auto reg = register_job(c, j);
    co_await std::move(reg);
}

// Turns a lookup into a plain string, with "-" for null, so a failed expectation prints the id it
// got. A nullopt id asks for the active job.
asio::awaitable<std::string> found(std::shared_ptr<Curator> c, std::optional<std::string> id) {
    auto op = find_job(c, std::move(id));
    auto j = co_await std::move(op);
    co_return j ? j->id : std::string("-");
}

// Keeps the registry's own order, which the tests expect to be newest first, and marks the active
// job with a star: "b*", "a".
asio::awaitable<std::vector<std::string>> listed(std::shared_ptr<Curator> c) {
    auto op = list_jobs(c);
    auto list = co_await std::move(op);
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.id + (s.active ? "*" : ""));
    co_return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty registry. Both
// run overloads fit an awaitable<void>; the non-template one wins there, and the template serves
// awaitables that yield a value.
struct RegistryTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<Curator> c = make_curator(nullptr);
    template <typename T>
    T run(asio::awaitable<T> aw) {
        return gf::test::run_async(io, std::move(aw));
    }
    void run(asio::awaitable<void> aw) { gf::test::run_async(io, std::move(aw)); }
};

// Like add, but gives the job a chosen number of default items, which are its weight, and passes
// the memory bound on to register_job.
asio::awaitable<void> add_with_items(std::shared_ptr<Curator> c, std::string id, bool finished, int items,
                                     std::size_t bound) {
    auto j = job(std::move(id));
    {
        // The inner scope releases the write guard on the items before the job is finished and
        // registered.
        auto op = j->items.write();
        auto table = co_await std::move(op);
        for (int i = 0; i < items; ++i) (*table)[j->id + ":" + std::to_string(i)] = JobItem{};
    }
    if (finished) {
        auto f = finish(j);
        co_await std::move(f);
    }
    auto reg = register_job(c, j, bound);
    co_await std::move(reg);
}

// Finished runs hold at most the bound together: the oldest finished go
// first; the new run and one still winding down stay whatever they hold.
TEST_F(RegistryTest, FinishedRunsAreKeptWithinTheirMemoryBound) {
    // An item is reckoned at 4096 bytes, so the bound is 20480. The nine items of "winding" exceed
    // it alone, yet that run stays throughout because it is never finished.
    const std::size_t bound = 5 * 4096;  // five items' worth
    run(add_with_items(c, "old", true, 2, bound));
    run(add_with_items(c, "winding", false, 9, bound));
    run(add_with_items(c, "mid", true, 2, bound));
    run(add_with_items(c, "late", true, 2, bound));
    // The new run counts only once it is finished: old and mid fit.
    EXPECT_EQ(run(listed(c)), (std::vector<std::string>{"late*", "mid", "winding", "old"}));
    run(add_with_items(c, "big", false, 40, bound));
    // old + mid + late hold six items' worth: old goes.
    EXPECT_EQ(run(found(c, std::string("old"))), "-");
    EXPECT_EQ(run(listed(c)), (std::vector<std::string>{"big*", "late", "mid", "winding"}));
    // Finishes "big" while it is registered. Its 40 items were exempt as the new run's; when
    // "next" is registered they count against room for five.
    run(finish(run(find_job(c, std::string("big")))));
    run(add_with_items(c, "next", false, 0, bound));
    // big alone is over the bound: it goes, and with it every older finished run.
    EXPECT_EQ(run(listed(c)), (std::vector<std::string>{"next*", "winding"}));
}

TEST_F(RegistryTest, FindAndList) {
    // With nothing registered, a lookup gives null and the list is empty.
    EXPECT_EQ(run(found(c, std::string())), "-");
    EXPECT_TRUE(run(listed(c)).empty());
    run(add(c, "a", false));
    run(add(c, "b", false));
    // The job registered last is the active one, so a lookup without an id gives "b".
    auto b = run(find_job(c, std::nullopt));
    b->cancel();
    EXPECT_EQ(run(found(c, std::nullopt)), "b");  // a stopped active job is still the active one
    EXPECT_EQ(run(found(c, std::string("a"))), "a");
    // Ids are matched with regard to case.
    EXPECT_EQ(run(found(c, std::string("A"))), "-");
    EXPECT_EQ(run(listed(c)), (std::vector<std::string>{"b*", "a"}));
    auto summaries = run(list_jobs(c));
    auto v = job_summary_value(summaries.front());
    // Taking the first key pins the order in which fields are written, so moving another field to
    // the front fails here.
    EXPECT_EQ(v.as_object().begin()->key(), "active");
    EXPECT_EQ(v.as_object().at("stats").as_object().begin()->key(), "classified");
}

// Nine finished jobs go in, j0 to j8, and the ninth pushes out j0, leaving j8 in front and j1 at
// the back.
TEST_F(RegistryTest, TrimKeepsTheNewestEight) {
    for (int i = 0; i < 9; ++i) run(add(c, "j" + std::to_string(i), true));
    auto list = run(listed(c));
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front(), "j8*");
    EXPECT_EQ(list.back(), "j1");
    EXPECT_EQ(run(found(c, std::string("j0"))), "-");
    // The job just replaced stays while it winds down.
    run(add(c, "running", false));
    run(add(c, "next", false));
    EXPECT_EQ(run(found(c, std::string("running"))), "running");
}

// Being unfinished protects a job just replaced, not one long since replaced. "stale" and seven
// more make eight, which all fit; "new" is the ninth, and "stale", the oldest, goes.
TEST_F(RegistryTest, TrimDropsAnOldUnfinishedJob) {
    run(add(c, "stale", false));
    for (int i = 0; i < 7; ++i) run(add(c, "j" + std::to_string(i), true));
    EXPECT_EQ(run(found(c, std::string("stale"))), "stale");
    run(add(c, "new", false));
    EXPECT_EQ(run(found(c, std::string("stale"))), "-");
    EXPECT_EQ(run(listed(c)).size(), 8u);
}

// True when the wait ends by itself, false when the time runs out first.
asio::awaitable<bool> within(asio::awaitable<void> wait, std::chrono::milliseconds d) {
    auto op = async::with_timeout(std::move(wait), d);
    co_return co_await std::move(op);
}

// Stopping the search ends wait_halted but leaves wait_cancelled pending; cancelling ends that
// too, and doing it twice is harmless. The flags are set before the waits begin, so a wait must
// notice a flag already raised. The 5000 ms are a ceiling, while the 50 ms are spent in full.
TEST_F(RegistryTest, HaltFlags) {
    auto j = job("x");
    j->stop_search();
    EXPECT_TRUE(run(within(j->wait_halted(), 5000ms)));
    EXPECT_FALSE(run(within(j->wait_cancelled(), 50ms)));
    j->cancel();
    j->cancel();
    EXPECT_TRUE(run(within(j->wait_cancelled(), 5000ms)));
    EXPECT_TRUE(j->is_cancelled() && j->is_stopped());
}

// Leaves "k:1" classified and "k:2" not yet classified but flagged. The kept count of 1 stands for
// "k:1", so the stats agree with the items before a decision is applied.
asio::awaitable<void> seed(std::shared_ptr<CuratorJob> j) {
    {
        auto op = j->items.write();
        auto items = co_await std::move(op);
        JobItem done;
        done.item.id = "k:1";
        done.stage = ItemStage::classified;
        (*items)["k:1"] = done;
        JobItem pending;
        pending.item.id = "k:2";
        pending.flags = std::vector<std::string>{"pending"};
        (*items)["k:2"] = pending;
    }
    auto op = j->stats.write();
    auto st = co_await std::move(op);
    st->kept = 1;
}

// Rejecting "k:1" moves kept from 1 to 0 and rejected from 0 to 1; the repeat moves nothing.
// Keeping "k:2" clears its flags but leaves the counts alone, as it is unclassified. "k:none" has
// no item, so its decision is recorded without creating one.
TEST_F(RegistryTest, ApplyDecisionMovesCountsOfClassifiedItems) {
    auto j = job("x");
    // Subscribed before the decisions are applied, so that their events reach this receiver.
    auto rx = j->events.subscribe();
    run(seed(j));
    run(apply_decision(j, "k:1", false));
    run(apply_decision(j, "k:1", false));
    run(apply_decision(j, "k:2", true));
    run(apply_decision(j, "k:none", true));
    {
        // Each read guard lives in its own block and is released before the next one is taken.
        auto st = run(j->stats.read());
        EXPECT_EQ(st->kept, 0u);
        EXPECT_EQ(st->rejected, 1u);
    }
    {
        auto items = run(j->items.read());
        EXPECT_EQ(items->at("k:1").flags, (std::vector<std::string>{"manual"}));
        EXPECT_TRUE(items->at("k:1").manual);
        EXPECT_FALSE(items->at("k:2").flags);
        EXPECT_FALSE(items->contains("k:none"));
    }
    {
        auto md = run(j->manual_decisions.read());
        EXPECT_EQ(md->size(), 3u);
        EXPECT_TRUE(md->at("k:none"));
    }
    int decisions = 0;
    // Drains what is queued and skips other kinds of event. Four decisions are expected: the
    // repeated one and the one for an unknown item are announced too.
    while (auto r = rx.try_receive())
        if (auto* e = std::get_if<SharedJobEvent>(&*r); e && std::holds_alternative<DecisionEvent>((*e)->event())) ++decisions;
    EXPECT_EQ(decisions, 4);
}

}  // namespace
}  // namespace gf::curator
