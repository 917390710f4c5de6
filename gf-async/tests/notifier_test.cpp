/*
 * Checks two wake-up primitives: one whose notification reaches just the tasks already waiting,
 * and one that stays set, so that later waits finish at once. Two helper templates serve both, one
 * counting normal wake-ups and the other counting aborted waits. The tests spawn waiters, settle
 * until they are suspended, then notify, set or cancel and compare the counters. The final test
 * sets the latch from a separate thread at varying moments while many tasks begin to wait.
 */
#include "gf/async/notifier.hpp"

#include "async_helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace gf::async {
namespace {

using namespace testing;

// The counter moves only when the wait returns normally. A wait that is aborted throws past the
// increment, so woken never includes a cancelled task.
template <typename N>
asio::awaitable<void> wait_and_count(N& n, std::atomic<int>& woken) {
    auto op = n.wait();
    co_await std::move(op);
    ++woken;
}

// Counts a wait only if it ended with an abort error. A normal wake-up leaves the counter alone,
// which lets a test tell the two endings apart.
template <typename N>
asio::awaitable<void> wait_expect_abort(N& n, std::atomic<int>& aborted) {
    try {
        auto op = n.wait();
        co_await std::move(op);
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) ++aborted;
    }
}

TEST(Notifier, WakesOnlyTheTasksWaitingAtThatMoment) {
    asio::io_context io;
    Notifier n;
    std::atomic<int> woken{0};
    gf::test::run_async(io, [](Notifier& n, std::atomic<int>& woken) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        n.notify_all();  // nobody waits: not remembered
        for (int i = 0; i < 3; ++i) spawn(ex, wait_and_count(n, woken));
        // The waiters have to be suspended inside wait before the next notify_all, because a
        // notification that finds them not yet waiting would pass them by.
        co_await settle();
        EXPECT_EQ(woken, 0);
        n.notify_all();
        co_await settle();
        EXPECT_EQ(woken, 3);

        // A wait that starts after the notify waits for the next one.
        auto late = with_timeout(n.wait(), 30ms);
        auto late_result = co_await std::move(late);
        // The wait began after the second notify_all, so nothing wakes it and the 30 ms limit ends
        // it. A false result means that the time ran out.
        EXPECT_FALSE(late_result);
        spawn(ex, wait_and_count(n, woken));
        co_await settle();
        EXPECT_EQ(woken, 3);
        n.notify_all();
        co_await settle();
        // Three from the first group plus the one late waiter. The wait that timed out has left
        // and adds nothing.
        EXPECT_EQ(woken, 4);
    }(n, woken));
}

TEST(Notifier, CancelledWaiterLeavesAndTheOthersAreStillWoken) {
    asio::io_context io;
    Notifier n;
    std::atomic<int> woken{0}, aborted{0};
    gf::test::run_async(io, [](Notifier& n, std::atomic<int>& woken, std::atomic<int>& aborted) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        asio::co_spawn(ex, wait_expect_abort(n, aborted), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        spawn(ex, wait_and_count(n, woken));
        co_await settle();
        // Cancels just the coroutine bound to this signal. The plain waiter beside it stays
        // queued, which the notify_all below then proves.
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        EXPECT_EQ(aborted, 1);
        n.notify_all();
        co_await settle();
        EXPECT_EQ(woken, 1);
    }(n, woken, aborted));
}

TEST(LatchedNotifier, SetBeforeWaitIsNotLost) {
    asio::io_context io;
    LatchedNotifier n;
    EXPECT_FALSE(n.is_set());
    n.set();
    EXPECT_TRUE(n.is_set());
    n.set();  // idempotent
    std::atomic<int> woken{0};
    gf::test::run_async(io, [](LatchedNotifier& n, std::atomic<int>& woken) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // These waits start after set was called, so they can finish only because the latch
        // remembers it. No further set follows.
        for (int i = 0; i < 3; ++i) spawn(ex, wait_and_count(n, woken));
        auto direct = guarded(n.wait());
        co_await std::move(direct);
        co_await settle();
        EXPECT_EQ(woken, 3);
    }(n, woken));
}

TEST(LatchedNotifier, SetWakesPresentWaitersAndCancelledOnesLeave) {
    asio::io_context io;
    LatchedNotifier n;
    std::atomic<int> woken{0}, aborted{0};
    gf::test::run_async(io, [](LatchedNotifier& n, std::atomic<int>& woken, std::atomic<int>& aborted) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        asio::co_spawn(ex, wait_expect_abort(n, aborted), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        for (int i = 0; i < 4; ++i) spawn(ex, wait_and_count(n, woken));
        co_await settle();
        EXPECT_EQ(woken, 0);
        // Comes before set on purpose: in the other order the waiter could be woken normally and
        // would not count as aborted. The totals 4 and 1 show that each of the five tasks ended
        // exactly one way.
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        n.set();
        co_await settle();
        EXPECT_EQ(woken, 4);
        EXPECT_EQ(aborted, 1);
    }(n, woken, aborted));
}

// The shutdown pattern: many tasks on many threads wait, a foreign thread
// sets the latch at an arbitrary moment; waits begun before and after it
// all finish.
asio::awaitable<void> late_or_early_waiter(LatchedNotifier& n, int i, Countdown& done) {
    // Spreads the starts: odd tasks wait at once, even ones first pass up to 16 rounds, so task 16
    // is delayed by 16 rounds and task 34 by none.
    if (i % 2 == 0) co_await settle(i % 17);
    auto op = n.wait();
    co_await std::move(op);
    done.arrive();
}

TEST(LatchedNotifier, StressSetFromAnotherThreadReachesEveryWaiter) {
    for (int round = 0; round < 20; ++round) {
        asio::io_context io;
        LatchedNotifier n;
        constexpr int tasks = 200;
        Countdown done(tasks);
        std::thread setter([&n, round] {
            // Moves the set from no delay in round 0 to 950 microseconds in round 19, so across
            // the rounds it can fall before, among or after the starting waits.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
            n.set();
        });
        gf::test::run_async(
            io,
            [](LatchedNotifier& n, Countdown& done) -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                for (int i = 0; i < tasks; ++i) spawn(ex, late_or_early_waiter(n, i, done));
                // Needs all 200 arrivals, so a single lost wake-up would keep this from
                // completing.
                co_await done.wait();
            }(n, done),
            8);
        // The thread holds a reference to n, and a std::thread that is still joinable terminates
        // the program when destroyed, so it is joined before the round's locals go away.
        setter.join();
    }
}

}  // namespace
}  // namespace gf::async
