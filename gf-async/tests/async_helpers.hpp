#pragma once
// Small helpers shared by the gf-async test files.
#include "gf/async/notifier.hpp"
#include "gf/async/race.hpp"

#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

namespace gf::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets every handler already queued on a single-threaded io_context run, so
// tasks spawned before reach their first suspension.
inline asio::awaitable<void> settle(int rounds = 20) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
        auto hop = asio::post(ex, asio::use_awaitable);
        co_await std::move(hop);
    }
}

// Runs a task detached; an escaping exception fails the test.
inline void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "task threw: " << ex.what();
        }
    });
}

// Lets the loop run until `cond` holds; false when it still does not after
// `limit` (generous: the suites run on loaded machines).
template <typename Cond>
asio::awaitable<bool> wait_until(Cond cond, std::chrono::steady_clock::duration limit = 60s) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        asio::steady_timer tick(ex, 1ms);
        auto wait = tick.async_wait(asio::use_awaitable);
        co_await std::move(wait);
    }
    co_return true;
}

inline bool is_aborted(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

// Set when `count` tasks have arrived.
class Countdown {
public:
    explicit Countdown(int count) : left_(count) {
        if (count == 0) done_.set();
    }
    void arrive() {
        if (left_.fetch_sub(1) == 1) done_.set();
    }
    // Fails the test instead of hanging when the tasks never finish. The
    // timed wait runs on a strand of its own, as cancellable waits must on
    // a multi-threaded io_context.
    asio::awaitable<void> wait() {
        auto ex = co_await asio::this_coro::executor;
        auto op = asio::co_spawn(asio::make_strand(ex), timed_wait(), asio::use_awaitable);
        co_await std::move(op);
    }

private:
    asio::awaitable<void> timed_wait() {
        auto timed = with_timeout(done_.wait(), 60s);
        auto finished = co_await std::move(timed);
        EXPECT_TRUE(finished) << "tasks did not finish; " << left_.load() << " left";
    }

public:

private:
    std::atomic<int> left_;
    LatchedNotifier done_;
};

// Awaits `op` with a guard against hanging forever.
template <typename T>
asio::awaitable<T> guarded(asio::awaitable<T> op) {
    auto timed = with_timeout(std::move(op), 60s);
    auto r = co_await std::move(timed);
    if (!r) throw std::runtime_error("operation did not complete");
    if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

}  // namespace gf::async::testing
