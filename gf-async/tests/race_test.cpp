/*
 * Tests running two coroutines against each other, and a timeout built on the same idea, where the
 * first to finish decides and the other is cancelled. The slow helpers note in a flag that they
 * were aborted, so a test can check that the loser had really ended before the race returned.
 * Typical pairs are 1 ms against 30 s: the long side only ends quickly if cancellation reaches it.
 * The remaining tests cover the rule that a race must run on an executor whose handlers do not
 * overlap, and cancellation arriving from outside.
 */
#include "gf/async/race.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace gf::async {
namespace {

using namespace testing;

// Sleeps, or records that it was cancelled (and only then finishes).
asio::awaitable<int> slow_value(std::chrono::milliseconds d, int v, bool& cancelled) {
    try {
        co_await sleep_for(d);
    } catch (const boost::system::system_error& e) {
        cancelled = is_aborted(e);
        // Rethrowing keeps the ending a cancellation. If the error were swallowed, the coroutine
        // would go on to return v as though the sleep had completed.
        throw;
    }
    co_return v;
}

asio::awaitable<void> slow_void(std::chrono::milliseconds d, bool& cancelled) {
    try {
        co_await sleep_for(d);
    } catch (const boost::system::system_error& e) {
        cancelled = is_aborted(e);
        throw;
    }
}

asio::awaitable<std::string> fails_now() {
    // Suspends once, so the failure comes from a coroutine that is already running in the race and
    // not from its very first step.
    co_await settle(1);
    throw std::runtime_error("upstream broke");
}

TEST(Race, FirstFinisherWinsAndTheLoserIsCancelledBeforeReturn) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        bool a_cancelled = false, b_cancelled = false;
        auto both = race(slow_value(1ms, 1, a_cancelled), slow_value(30s, 2, b_cancelled));
        auto r = co_await std::move(both);
        EXPECT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), 1);
        EXPECT_FALSE(a_cancelled);
        EXPECT_TRUE(b_cancelled) << "the loser was cancelled and had finished by then";

        bool c = false, d = false;
        auto voids = race(slow_void(30s, c), slow_void(1ms, d));
        auto v = co_await std::move(voids);
        // A void side has no value to store, so monostate takes its place and the index alone
        // tells who won.
        static_assert(std::is_same_v<decltype(v), std::variant<std::monostate, std::monostate>>);
        EXPECT_EQ(v.index(), 1u);
        EXPECT_TRUE(c);
        EXPECT_FALSE(d);
    }());
}

TEST(Race, AnExceptionFromTheFirstFinisherPropagatesAtOnce) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        bool cancelled = false;
        auto both = race(fails_now(), slow_value(30s, 2, cancelled));
        // Filled only in the catch block. If nothing were thrown it would stay empty and the
        // comparison below would fail.
        std::string message;
        try {
            co_await std::move(both);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "upstream broke");
        EXPECT_TRUE(cancelled);
    }());
}

TEST(WithTimeout, ResultOrNulloptAndTheOperationCancelled) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        bool cancelled = false;
        auto quick = with_timeout(slow_value(1ms, 7, cancelled), 30s);
        auto q = co_await std::move(quick);
        EXPECT_EQ(q, 7);

        auto slow = with_timeout(slow_value(30s, 7, cancelled), 5ms);
        auto s = co_await std::move(slow);
        EXPECT_EQ(s, std::nullopt);
        EXPECT_TRUE(cancelled);

        bool vc = false;
        auto void_quick = with_timeout(slow_void(1ms, vc), 30s);
        auto vq = co_await std::move(void_quick);
        // With a void operation there is no value to wrap, so the result is just true for finished
        // and false for timed out.
        EXPECT_TRUE(vq);
        auto void_slow = with_timeout(slow_void(30s, vc), 5ms);
        auto vs = co_await std::move(void_slow);
        EXPECT_FALSE(vs);
        EXPECT_TRUE(vc);
    }());
}

// What runs_serially says from inside a handler of each kind of executor;
// race() asserts it.
TEST(Race, RunsSeriallyOnlyOnAStrandOrASingleThreadedLoop) {
    // Posts the question into the executor and then drains the context, so the answer comes from
    // inside a handler. A pool is drained with join, an io_context with run, and both end before
    // seen goes out of scope. If the handler never ran, the empty optional would match neither
    // true nor false.
    auto from_inside = [](const asio::any_io_executor& ex, auto& ctx) {
        std::optional<bool> seen;
        asio::post(ex, [&seen, ex] { seen = runs_serially(ex); });
        if constexpr (std::is_same_v<std::decay_t<decltype(ctx)>, asio::thread_pool>) {
            ctx.join();
        } else {
            ctx.run();
        }
        return seen;
    };
    {
        asio::io_context io;  // the default hint: taken as one thread
        EXPECT_EQ(from_inside(io.get_executor(), io), true);
        EXPECT_FALSE(runs_serially(io.get_executor())) << "not from outside its handlers";
    }
    {
        asio::io_context io(1);
        EXPECT_EQ(from_inside(io.get_executor(), io), true);
    }
    {
        // Only one thread calls run here, yet the answer is false: it follows from the concurrency
        // hint given to the constructor, not from how many threads happen to run the loop.
        asio::io_context shared(4);  // the runtime's kind of loop
        EXPECT_EQ(from_inside(shared.get_executor(), shared), false);
    }
    {
        asio::io_context shared(4);
        auto strand = asio::make_strand(shared);
        EXPECT_EQ(from_inside(strand, shared), true);
        EXPECT_FALSE(runs_serially(strand));
    }
    {
        asio::io_context shared(4);
        // Wraps the executor in a type-erased one first. The strand has another type than in the
        // case before, and the answer has to be the same.
        auto strand = asio::make_strand(asio::any_io_executor(shared.get_executor()));
        EXPECT_EQ(from_inside(strand, shared), true);
    }
    {
        asio::thread_pool pool(2);
        EXPECT_EQ(from_inside(pool.get_executor(), pool), false);
    }
}

// The suites are optimised like the shipped program, and still check.
TEST(RaceDeathTest, OffAStrandOnALoopBuiltForThreadsAborts) {
    // This style runs the death test in a freshly started process instead of continuing from a
    // fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto off_strand = [] {
        asio::io_context shared(2);
        // Spawned straight on a loop with a hint of 2 and no strand, so with_timeout reaches the
        // check inside race and the process aborts.
        asio::co_spawn(shared, []() -> asio::awaitable<void> {
            auto op = with_timeout(sleep_for(1ms), 30s);
            co_await std::move(op);
        }, asio::detached);
        shared.run();
    };
    // The pattern is a regular expression matched against the error output, hence the escaped
    // parentheses.
    EXPECT_DEATH(off_strand(), "race\\(\\) off a strand");
}

TEST(WithTimeout, OuterCancellationReachesTheOperation) {
    asio::io_context io;
    bool cancelled = false, finished = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, [](bool& cancelled) -> asio::awaitable<void> {
        // Both the operation and its limit last 30 s, so neither can end this early. Only the
        // signal fired after 5 ms can.
        auto op = with_timeout(slow_value(30s, 1, cancelled), 30s);
        co_await std::move(op);
    }(cancelled), asio::bind_cancellation_slot(cancel.slot(), [&finished](std::exception_ptr) { finished = true; }));
    asio::steady_timer t(io, 5ms);
    t.async_wait([&cancel](auto) { cancel.emit(asio::cancellation_type::terminal); });
    // Bounds the test: if the cancellation got lost, the loop would stop after 20 s with finished
    // still false, rather than sit out the full 30 s.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace gf::async
