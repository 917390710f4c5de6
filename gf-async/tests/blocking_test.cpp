/*
 * Checks that run_blocking runs a function away from the io threads and resumes the caller on its
 * own executor with the value or the error message. Each test passes a coroutine to run_async on a
 * fresh io_context and compares what comes back. The cancellation test steers the running function
 * through atomic flags, and the stress test counts detached callers down before it compares their
 * sum.
 */
#include "gf/async/blocking.hpp"

#include "async_helpers.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace gf::async {
namespace {

using namespace testing;

// Collects the ids of the threads running the io_context.
struct IoThreads {
    // Guards ids, which the io threads fill at the same time.
    std::mutex mu;
    std::set<std::thread::id> ids;
    void note() {
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
    }
    bool contains(std::thread::id id) {
        std::lock_guard lk(mu);
        return ids.contains(id);
    }
};

TEST(RunBlocking, RunsOffTheIoThreadsAndResumesOnTheCallersExecutor) {
    asio::io_context io;
    IoThreads io_threads;
    gf::test::run_async(
        io,
        [](asio::io_context& io, IoThreads& io_threads) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // The first two hold their thread until both are in, so both io
            // threads are recorded.
            std::latch both_in(2);
            for (int i = 0; i < 8; ++i) {
                asio::post(ex, [&io_threads, &both_in, i] {
                    io_threads.note();
                    // This blocks the io thread itself, so posts 0 and 1 cannot share one. The
                    // test therefore needs its two threads: with a single one, post 0 would wait
                    // forever.
                    if (i < 2) both_in.arrive_and_wait();
                });
            }
            co_await settle();
            io_threads.note();
            for (int i = 0; i < 10; ++i) {
                auto op = run_blocking([] { return std::this_thread::get_id(); });
                auto where = co_await std::move(op);
                EXPECT_TRUE(where.has_value());
                if (where) {
                    EXPECT_FALSE(io_threads.contains(*where)) << "ran on an io thread";
                }
                // True on either io thread, so the caller may come back on another thread than the
                // one it left.
                EXPECT_TRUE(io.get_executor().running_in_this_thread());
            }
        }(io, io_threads),
        2);
}

TEST(RunBlocking, ReturnsTheValueOrTheExceptionMessage) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        auto ok = run_blocking([] { return std::string("done"); });
        auto r = co_await std::move(ok);
        EXPECT_EQ(r, std::string("done"));

        auto bad = run_blocking([]() -> int { throw std::runtime_error("disk full"); });
        auto e = co_await std::move(bad);
        EXPECT_FALSE(e.has_value());
        if (!e) {
            EXPECT_EQ(e.error().message, "disk full");
        }

        // An int has no what() to copy, so the test asks only for some message that is not empty.
        auto odd = run_blocking([]() -> int { throw 42; });
        auto o = co_await std::move(odd);
        EXPECT_FALSE(o.has_value());
        if (!o) {
            EXPECT_FALSE(o.error().message.empty());
        }

        // A function returning an expected keeps its own error apart.
        auto nested = run_blocking([]() -> std::expected<int, std::string> { return std::unexpected("no row"); });
        // The outer expected says that the function returned, the inner one holds what it
        // returned, so n has a value and that value is the error "no row".
        auto n = co_await std::move(nested);
        EXPECT_TRUE(n.has_value());
        if (n) {
            EXPECT_EQ(n->error(), "no row");
        }
    }());
}

TEST(RunBlocking, VoidFunctions) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        std::atomic<int> calls{0};
        auto ok = run_blocking([&calls] { ++calls; });
        // The type is spelled out to pin down that a void function still gives an expected, with
        // nothing in it on success.
        std::expected<void, TaskError> r = co_await std::move(ok);
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(calls, 1);

        auto bad = run_blocking([] { throw std::logic_error("bad state"); });
        auto e = co_await std::move(bad);
        EXPECT_FALSE(e.has_value());
        if (!e) {
            EXPECT_EQ(e.error().message, "bad state");
        }
    }());
}

TEST(RunBlocking, CancelledCallerResumesOnlyAfterTheStartedFunctionReturned) {
    asio::io_context io;
    gf::test::run_async(io, []() -> asio::awaitable<void> {
        std::atomic<bool> started{false}, release{false}, finished{false};
        // The function refers to flags in this coroutine's frame, so the frame must not go away
        // while it runs. That is the practical use of the rule under test.
        auto work = run_blocking([&] {
            started = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished = true;
            return 1;
        });
        // The caller is cancelled once the function runs, which goes on a
        // while after that.
        auto ex = co_await asio::this_coro::executor;
        // Kept in this body because the coroutine that arms it ends at once. A timer destroyed
        // there would complete its wait early, and the handler sets release whatever the error
        // code.
        asio::steady_timer releaser(ex);
        auto cancel_once_started = [](std::atomic<bool>& started, std::atomic<bool>& release,
                                      asio::steady_timer& releaser) -> asio::awaitable<void> {
            auto up = wait_until([&started] { return started.load(); });
            const bool running = co_await std::move(up);
            EXPECT_TRUE(running) << "the function never started";
            releaser.expires_after(80ms);
            // The coroutine has to finish first to win the race and cancel the work, so release is
            // left to the timer. A caller resumed too early would find finished still false.
            releaser.async_wait([&release](auto) { release = true; });
        };
        auto first = race(std::move(work), cancel_once_started(started, release, releaser));
        auto r = co_await std::move(first);
        EXPECT_EQ(r.index(), 1u) << "the result of a cancelled call is dropped";
        EXPECT_TRUE(started);
        EXPECT_TRUE(finished) << "the caller resumed while the function still ran";
    }());
}

asio::awaitable<void> square_off_thread(int i, std::atomic<long>& sum, Countdown& done) {
    auto op = run_blocking([i] { return long{i} * i; });
    auto r = co_await std::move(op);
    // A failed call adds nothing but still arrives, so it shows up as a wrong sum and not as a
    // countdown that runs out of time.
    if (r) sum += *r;
    done.arrive();
}

TEST(RunBlocking, StressManyCallersFromManyThreads) {
    asio::io_context io;
    std::atomic<long> sum{0};
    constexpr int calls = 2000;
    Countdown done(calls);
    gf::test::run_async(
        io,
        [](std::atomic<long>& sum, Countdown& done) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < calls; ++i) spawn(ex, square_off_thread(i, sum, done));
            // The callers are detached, so the countdown is what tells that every square has been
            // added.
            co_await done.wait();
        }(sum, done),
        8);
    long expected = 0;
    // For 2000 calls this comes to 2664667000, more than a 32-bit signed integer holds.
    for (long i = 0; i < calls; ++i) expected += i * i;
    EXPECT_EQ(sum.load(), expected);
}

}  // namespace
}  // namespace gf::async
