/*
 * Tests an async lock that many readers share and one writer holds alone, along with a cell that
 * ties a value to such a lock. The ordering tests build a queue behind a held lock, one task at a
 * time, and compare a log of entries and exits with the exact sequence expected. Cancellation
 * tests remove a waiter from the queue and check that those behind it move on. The stress test has
 * writers leave a value half changed across a suspension while readers look for a mismatch.
 */
#include "gf/async/rwlock.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gf::async {
namespace {

using namespace testing;

TEST(RwLock, ReadersShareAndAWriterIsExclusive) {
    RwLock l;
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(l.try_write());
    r1.reset();
    EXPECT_FALSE(l.try_write()) << "one reader is still in";
    // Releases through unlock where r1 was released by destruction, so both ways of leaving are
    // covered. The lock opens to a writer only after the second one.
    r2->unlock();
    auto w = l.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(l.try_read());
    EXPECT_FALSE(l.try_write());
    RwLock::WriteGuard moved = std::move(*w);
    w.reset();
    EXPECT_FALSE(l.try_read()) << "the moved guard still owns the lock";
    moved.unlock();
    EXPECT_TRUE(l.try_read());
}

// Each waiter records when it got in and when it left; `hold` says how many
// scheduler rounds it keeps the lock.
struct Log {
    std::vector<std::string> events;
};

asio::awaitable<void> reader(RwLock& l, std::string name, Log& log, int hold) {
    auto op = l.read();
    auto g = co_await std::move(op);
    log.events.push_back("+" + name);
    co_await settle(hold);
    // Logged while the guard is still held, so a leave always precedes the entry of whoever was
    // waiting for it.
    log.events.push_back("-" + name);
}

asio::awaitable<void> writer(RwLock& l, std::string name, Log& log, int hold) {
    auto op = l.write();
    auto g = co_await std::move(op);
    log.events.push_back("+" + name);
    co_await settle(hold);
    log.events.push_back("-" + name);
}

TEST(RwLock, QueuedWriterHoldsBackLaterReadersInArrivalOrder) {
    asio::io_context io;
    RwLock l;
    Log log;
    gf::test::run_async(io, [](RwLock& l, Log& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = l.try_write();
        // Queue: r1 r2 w1 r3 w2 r4, behind a held write lock.
        spawn(ex, reader(l, "r1", log, 5));
        // Each pause lets the task just spawned reach its place in the queue, which fixes the
        // arrival order that the expected log relies on.
        co_await settle(3);
        spawn(ex, reader(l, "r2", log, 5));
        co_await settle(3);
        spawn(ex, writer(l, "w1", log, 5));
        co_await settle(3);
        spawn(ex, reader(l, "r3", log, 5));
        co_await settle(3);
        EXPECT_FALSE(l.try_read()) << "a queued writer blocks new readers";
        spawn(ex, writer(l, "w2", log, 5));
        co_await settle(3);
        spawn(ex, reader(l, "r4", log, 5));
        co_await settle(3);
        EXPECT_TRUE(log.events.empty());
        first.reset();
        // The queue drains in five groups, with r1 and r2 together, each holding for 5 rounds.
        // That is about 25 rounds plus handovers, well within 200.
        co_await settle(200);
    }(l, log));
    // r1 and r2 share; w1 waits for both; r3 only after w1; w2 after r3; r4 last.
    std::vector<std::string> expected{"+r1", "+r2", "-r1", "-r2", "+w1", "-w1", "+r3", "-r3", "+w2", "-w2", "+r4", "-r4"};
    EXPECT_EQ(log.events, expected);
    EXPECT_TRUE(l.try_write());
}

// Logs which way the wait ended, so the position of the cancellation relative to the reader's
// entry can be checked.
asio::awaitable<void> write_or_give_up(RwLock& l, Log& log) {
    try {
        auto op = l.write();
        auto g = co_await std::move(op);
        log.events.push_back("+w");
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) log.events.push_back("w cancelled");
    }
}

TEST(RwLock, CancelledWriterLetsTheReadersBehindItIn) {
    asio::io_context io;
    RwLock l;
    Log log;
    gf::test::run_async(io, [](RwLock& l, Log& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A read lock is held, not a write lock: the later reader could share it at once, so only
        // the queued writer can be what keeps that reader out.
        auto held = l.try_read();
        asio::cancellation_signal cancel;
        asio::co_spawn(ex, write_or_give_up(l, log), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        co_await settle();
        // The long hold keeps the reader inside during the final check, which is why the expected
        // log has its entry but no exit.
        spawn(ex, reader(l, "r", log, 100));
        co_await settle();
        EXPECT_TRUE(log.events.empty()) << "the reader queues behind the writer";
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        std::vector<std::string> expected{"w cancelled", "+r"};
        EXPECT_EQ(log.events, expected) << "the reader shares with the held read lock";
    }(l, log));
}

TEST(RwLock, CancelledReaderDoesNotBlockTheWriterQueuedAfterIt) {
    asio::io_context io;
    RwLock l;
    Log log;
    gf::test::run_async(io, [](RwLock& l, Log& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = l.try_write();
        // The read times out behind the held write lock and leaves the queue. If it left a trace
        // there, the writer queued next might never be served after the release.
        auto timed = with_timeout(l.read(), 20ms);
        auto waited = co_await std::move(timed);
        EXPECT_FALSE(waited);
        spawn(ex, writer(l, "w", log, 1));
        co_await settle();
        held.reset();
        co_await settle();
        std::vector<std::string> expected{"+w", "-w"};
        EXPECT_EQ(log.events, expected);
    }(l, log));
    EXPECT_TRUE(l.try_write());
}

TEST(RwCell, ReadGivesConstAccessWriteGivesMutable) {
    asio::io_context io;
    RwCell<std::string> cell("a");
    gf::test::run_async(io, [](RwCell<std::string>& cell) -> asio::awaitable<void> {
        {
            auto op = cell.write();
            auto w = co_await std::move(op);
            *w += "b";
            EXPECT_FALSE(cell.try_read());
        }
        // The write guard ended with the block above. Were it still alive, this read would wait
        // for a lock that its own coroutine holds.
        auto op = cell.read();
        auto r = co_await std::move(op);
        // Checked at compile time: a read guard yields a const reference, so changing the value
        // through it does not compile.
        static_assert(std::is_same_v<decltype(*r), const std::string&>);
        EXPECT_EQ(*r, "ab");
        EXPECT_EQ(r->size(), 2u);
        EXPECT_TRUE(cell.try_read());
        EXPECT_FALSE(cell.try_write());
    }(cell));
}

// Writers change two fields with a suspension in between; readers must never
// see them differ, and no update may be lost.
struct Pair {
    long a = 0;
    long b = 0;
};

asio::awaitable<void> pair_worker(RwCell<Pair>& cell, int id, std::atomic<long>& writes, std::atomic<long>& torn,
                                  Countdown& done) {
    for (int i = 0; i < 200; ++i) {
        // Chooses the role by the sum: 4 writes, 9 tries a read without waiting, 1 reads with
        // waiting. A sum of 36 divides by both and writes, since 4 is tested first.
        if ((i + id) % 4 == 0) {
            auto op = cell.write();
            auto w = co_await std::move(op);
            ++w->a;
            // At this point a is one ahead of b, and other tasks get to run. A reader let in now
            // would count as torn.
            co_await settle(1);
            ++w->b;
            ++writes;
        } else if ((i + id) % 9 == 0) {
            if (auto r = cell.try_read()) {
                if ((*r)->a != (*r)->b) ++torn;
            }
        } else {
            auto op = cell.read();
            auto r = co_await std::move(op);
            long a = r->a;
            co_await settle(1);
            // Compares the old copy of a with b after the suspension, which catches a writer that
            // came in during the read, and then the two current fields with each other.
            if (a != r->b || r->a != r->b) ++torn;
        }
    }
    done.arrive();
}

TEST(RwLock, StressReadersNeverSeeAHalfWrittenValue) {
    asio::io_context io;
    RwCell<Pair> cell;
    std::atomic<long> writes{0}, torn{0};
    constexpr int tasks = 48;
    Countdown done(tasks);
    gf::test::run_async(
        io,
        [](RwCell<Pair>& cell, std::atomic<long>& writes, std::atomic<long>& torn, Countdown& done) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Spawned without strands, unlike in tests that use timeouts: pair_worker never races
            // or cancels a wait, so nothing touches a task from another thread while it runs.
            for (int i = 0; i < tasks; ++i) spawn(ex, pair_worker(cell, i, writes, torn, done));
            co_await done.wait();
        }(cell, writes, torn, done),
        8);
    EXPECT_EQ(torn.load(), 0);
    // A write lock needs every reader and writer to be out, so one forgotten guard of either kind
    // would make this fail.
    auto r = cell.try_write();
    ASSERT_TRUE(r) << "a guard leaked";
    // Among 200 consecutive sums exactly 50 divide by 4, so 48 tasks make 2400 writes. Both fields
    // have to match that count, or an update was lost.
    EXPECT_EQ((*r)->a, writes.load());
    EXPECT_EQ((*r)->b, writes.load());
}

}  // namespace
}  // namespace gf::async
