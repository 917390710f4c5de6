/*
 * Exercises the async mutex and its value-holding cell from coroutines on an io_context, checking
 * ownership, queue order, cancellation and destruction. A test takes the lock first, spawns helper
 * coroutines that queue behind it, and calls settle so they reach their suspension points before
 * it releases, cancels or destroys something. Helpers report through references to locals of the
 * test, which therefore have to outlive the run. Several tests end with a try_lock from plain
 * code, which succeeds only if every guard has given the lock back. The last test replaces the
 * fixed steps with many tasks on many threads and compares two counters.
 */
#include "gf/async/mutex.hpp"

#include "async_helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace gf::async {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Mutex, GuardOwnsTheLockUntilReleased) {
    Mutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());

    // Moving empties the guard inside g but leaves the optional itself engaged, so g can still be
    // asked about ownership here and destroyed later without freeing a lock that now belongs to
    // moved.
    Mutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    g.reset();  // the moved-from guard releases nothing
    EXPECT_FALSE(m.try_lock());

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    auto again = m.try_lock();
    EXPECT_TRUE(again);
    // Frees the lock again, because the block below starts with a try_lock that has to succeed.
    again.reset();

    {
        auto scoped = m.try_lock();
        ASSERT_TRUE(scoped);
        Mutex::Guard other;
        other = std::move(*scoped);  // move-assign into an empty guard
        EXPECT_FALSE(m.try_lock());
    }
    // Both guards of the block are destroyed by now, and only other owned the lock. The guard made
    // by this call is a temporary and releases at the end of the statement.
    EXPECT_TRUE(m.try_lock());
}

// Writes its id while holding the guard, so the vector shows the order in which the lock was
// granted. The guard is released when the coroutine ends, after the suspension, which makes the
// next waiter wait for a real handover.
asio::awaitable<void> lock_and_record(Mutex& m, int id, std::vector<int>& order) {
    auto op = m.lock();
    auto g = co_await std::move(op);
    order.push_back(id);
    co_await settle(2);  // hold it across a suspension
}

TEST(Mutex, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    Mutex m;
    std::vector<int> order;
    gf::test::run_async(io, [](Mutex& m, std::vector<int>& order) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await m.lock();
        for (int i = 0; i < 12; ++i) {
            spawn(ex, lock_and_record(m, i, order));
            // Gives the task just spawned time to join the queue before the next one is created.
            // Without this pause the arrival order would not be fixed and the expected 0 to 11
            // would mean nothing.
            co_await settle(3);
        }
        EXPECT_TRUE(order.empty());
        held.unlock();
        // A try_lock while waiters queue must not overtake them.
        co_await settle(1);
        EXPECT_FALSE(m.try_lock());
        // Twelve holders of two rounds each need some 24 rounds plus the handovers, so 200 leaves
        // ample room for the whole queue to drain.
        co_await settle(200);
    }(m, order));
    std::vector<int> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(m.try_lock());
}

// The || operator cancels whichever side loses and waits for it to end, so the lock request is no
// longer pending when timed_out is written. Index 0 would mean the lock was won, and the guard
// inside r would then release it on return.
asio::awaitable<void> lock_or_timeout(Mutex& m, bool& timed_out) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 20ms);
    auto either = m.lock() || t.async_wait(asio::use_awaitable);
    auto r = co_await std::move(either);
    timed_out = r.index() == 1;
}

asio::awaitable<void> lock_then_flag(Mutex& m, bool& got) {
    auto g = co_await m.lock();
    got = true;
}

TEST(Mutex, CancelledWaiterLeavesTheQueueAndTheNextOneProceeds) {
    asio::io_context io;
    Mutex m;
    bool timed_out = false;
    bool second_got = false;
    gf::test::run_async(io, [](Mutex& m, bool& timed_out, bool& second_got) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await m.lock();
        spawn(ex, lock_or_timeout(m, timed_out));
        co_await settle();
        spawn(ex, lock_then_flag(m, second_got));
        co_await settle();
        // The 20 ms timer runs on real time, so a fixed number of scheduler rounds could not be
        // relied on to outlast it.
        auto gave_up = wait_until([&timed_out] { return timed_out; });
        const bool waiter_gave_up = co_await std::move(gave_up);
        EXPECT_TRUE(waiter_gave_up);
        EXPECT_TRUE(timed_out);
        // The first waiter giving up must not let the second one in while held still owns the
        // lock.
        EXPECT_FALSE(second_got);
        EXPECT_FALSE(m.try_lock());
        held.unlock();
        co_await settle();
        EXPECT_TRUE(second_got);
    }(m, timed_out, second_got));
    EXPECT_TRUE(m.try_lock()) << "the lock leaked";
}

asio::awaitable<void> lock_and_keep(Mutex& m, bool& resumed, bool& owned) {
    auto g = co_await m.lock();
    resumed = true;
    owned = g.owns_lock();
}

TEST(Mutex, LockGrantedWhileTheWaiterIsCancelledPassesOn) {
    asio::io_context io;
    Mutex m;
    bool third_got = false;
    gf::test::run_async(io, [](Mutex& m, bool& third_got) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await m.lock();
        asio::cancellation_signal cancel;
        bool resumed = false, owned = false;
        // The slot ties the signal to this one coroutine. The completion handler ignores the
        // exception, so the outcome is read from resumed and owned alone.
        asio::co_spawn(ex, lock_and_keep(m, resumed, owned),
                       asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
        co_await settle();
        spawn(ex, lock_then_flag(m, third_got));
        co_await settle();
        // Grant and cancellation in one step, before the waiter can resume.
        held.unlock();
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        // The grant came first, so the waiter resumes as a real owner despite the cancellation.
        // Its guard dies when lock_and_keep returns, and that release is what lets the third task
        // in.
        EXPECT_TRUE(resumed);
        EXPECT_TRUE(owned);
        EXPECT_TRUE(third_got);
    }(m, third_got));
    EXPECT_TRUE(m.try_lock());
}

// The flag stays false if the lock is obtained or the error is not an abort, so true proves that
// the wait ended by cancellation.
asio::awaitable<void> expect_aborted_lock(Mutex& m, bool& aborted) {
    try {
        auto g = co_await m.lock();
    } catch (const boost::system::system_error& e) {
        aborted = is_aborted(e);
    }
}

TEST(Mutex, DestroyingTheMutexAbortsItsWaiters) {
    asio::io_context io;
    bool aborted = false;
    gf::test::run_async(io, [](bool& aborted) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto m = std::make_unique<Mutex>();
        // Holding the lock forces the spawned task to queue, so a waiter and a live guard both
        // exist when the mutex is destroyed.
        auto held = m->try_lock();
        spawn(ex, expect_aborted_lock(*m, aborted));
        co_await settle();
        m.reset();
        co_await settle();
        held.reset();  // releasing after the mutex is gone is harmless
    }(aborted));
    EXPECT_TRUE(aborted);
}

TEST(MutexCell, GivesAccessOnlyThroughTheGuard) {
    asio::io_context io;
    MutexCell<std::vector<int>> cell({1, 2});
    gf::test::run_async(io, [](MutexCell<std::vector<int>>& cell) -> asio::awaitable<void> {
        auto g = co_await cell.lock();
        g->push_back(3);
        EXPECT_FALSE(cell.try_lock());
        g.unlock();
        auto t = cell.try_lock();
        EXPECT_TRUE(t);
        if (t) {
            // The first star opens the optional returned by try_lock, the second reaches the
            // vector through the guard.
            EXPECT_EQ(**t, (std::vector<int>{1, 2, 3}));
        }
    }(cell));
}

// Many tasks on many threads: plain increments under the lock, some waiters
// giving up by timeout and some taking the lock with try_lock.
asio::awaitable<void> hammer(MutexCell<long>& cell, int rounds, int id, std::atomic<long>& increments,
                             Countdown& done) {
    for (int i = 0; i < rounds; ++i) {
        // The sum picks the path and mixes the paths between tasks: with id 0, round 0 uses
        // try_lock, round 5 the timed lock and round 1 the plain lock. Round 35 divides by both 7
        // and 5 and takes try_lock, since that is tested first.
        if ((i + id) % 7 == 0) {
            if (auto g = cell.try_lock()) {
                ++**g;
                ++increments;
            }
        } else if ((i + id) % 5 == 0) {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer t(ex, std::chrono::microseconds(50));
            auto either = cell.lock() || t.async_wait(asio::use_awaitable);
            auto r = co_await std::move(either);
            // Only a won lock may count. The guard stays inside r, so the lock is held until this
            // branch ends.
            if (r.index() == 0) {
                auto& g = std::get<0>(r);
                ++*g;
                ++increments;
            }
        } else {
            auto g = co_await cell.lock();
            // Reading, perhaps suspending, and then writing v + 1 opens a wide window: if two
            // tasks were ever inside together, one increment would be lost and the cell would fall
            // behind the atomic counter.
            long v = *g;
            if (i % 3 == 0) co_await settle(1);  // hold across a suspension
            *g = v + 1;
            ++increments;
        }
    }
    done.arrive();
}

TEST(Mutex, StressManyThreadsKeepTheCountExact) {
    asio::io_context io;
    MutexCell<long> cell(0);
    std::atomic<long> increments{0};
    constexpr int tasks = 64;
    Countdown done(tasks);
    gf::test::run_async(
        io,
        [](MutexCell<long>& cell, std::atomic<long>& increments, Countdown& done) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Each task on its own strand: cancelling the lock of a task
            // that waits with || must not race with that task on another
            // thread. The tasks still run in parallel.
            for (int i = 0; i < tasks; ++i) spawn(asio::make_strand(ex), hammer(cell, 300, i, increments, done));
            // A task arrives only after its loop, when its guards are gone, so the lock has to be
            // free once all 64 have arrived.
            co_await done.wait();
        }(cell, increments, done),
        8);
    auto g = cell.try_lock();
    ASSERT_TRUE(g) << "the lock leaked";
    EXPECT_EQ(**g, increments.load());
    // Guards against a run that passes because little happened. Of every 35 consecutive sums, 24
    // take the plain lock, which cannot give up, so each task adds at least 192 and all of them at
    // least 12288, above the limit of 9600.
    EXPECT_GT(increments.load(), tasks * 300 / 2);
}

}  // namespace
}  // namespace gf::async
