/*
 * Runs a callable on a thread pool and hands its result, or the text of what it threw, back to the
 * awaiting coroutine. run_blocking_on() puts the callable in a shared BlockingTask; starting the
 * wait parks the waiter and posts run(), which completes it. Cancellation and run() meet under the
 * task's mutex, where `started` decides whether the waiter leaves at once or stays until the
 * callable has returned.
 */
#pragma once
#include "gf/async/detail/waiter.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace gf::async::detail {

std::atomic<std::size_t>& in_flight_count();

template <typename F>
std::expected<std::invoke_result_t<F>, TaskError> invoke_caught(F& fn) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const std::exception& e) {
        return std::unexpected(TaskError{e.what()});
    } catch (...) {
        return std::unexpected(TaskError{"unknown exception"});
    }
}

template <typename F>
struct BlockingTask : std::enable_shared_from_this<BlockingTask<F>> {
    using Result = std::expected<std::invoke_result_t<F>, TaskError>;
    using Queue = WaitQueue<Result>;
    using W = typename Queue::W;

    BlockingTask(asio::thread_pool& p, F f) : pool(p), fn(std::move(f)) {}

    asio::thread_pool& pool;
    std::mutex mu;
    Queue waiter;  // the one awaiting task; empty once it was cancelled
    bool started = false;
    bool cancelled = false;
    F fn;

    void start_wait(std::shared_ptr<W> w) {
        {
            detail::StateLock lk(mu);
            if (Queue::cancelled_before_start(*w)) return;
            waiter.push(std::move(w));
        }
        // Counted before the post: a pool thread could otherwise finish and subtract first,
        // wrapping the unsigned count below zero.
        in_flight_count().fetch_add(1);
        asio::post(pool, [self = this->shared_from_this()]() mutable {
            self->run();
            self.reset();  // the function's captures go before the count does
            in_flight_count().fetch_sub(1);
        });
    }

    void cancel_wait(W& w) {
        detail::StateLock lk(mu);
        // Once started, the waiter stays queued for run() to abort after `fn` returns; before
        // that, removing it leaves the queue empty, so run() returns without calling `fn`.
        if (started)
            cancelled = true;
        else
            waiter.cancel(w);
    }

    void run() {
        {
            detail::StateLock lk(mu);
            if (waiter.empty()) return;
            started = true;
        }
        // Called without the lock, so cancel_wait() can set `cancelled` while `fn` is still busy.
        Result r = invoke_caught(fn);
        detail::StateLock lk(mu);
        if (cancelled)
            waiter.pop()->abort();
        else
            waiter.pop()->grant(std::move(r));
    }
};

}  // namespace gf::async::detail

namespace gf::async {

template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F>, TaskError>> run_blocking_on(asio::thread_pool& pool, F fn) {
    using Task = detail::BlockingTask<F>;
    auto task = std::make_shared<Task>(pool, std::move(fn));
    auto op = detail::async_wait<typename Task::Result>(task, detail::NoExtra{}, asio::use_awaitable);
    auto r = co_await std::move(op);
    co_return std::move(*r);
}

template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F>, TaskError>> run_blocking(F fn) {
    return run_blocking_on(blocking_pool(), std::move(fn));
}

}  // namespace gf::async
