#include "gf/async/race.hpp"

#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gf/async/serial_check.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace gf::async {

namespace {

#ifdef NDEBUG
std::atomic<bool> serial_check_on{false};
#else
std::atomic<bool> serial_check_on{true};
#endif

// A loop built for several threads (a plain concurrency hint above one);
// the default hint says nothing, so such a loop is taken as run by one.
bool built_for_threads(asio::io_context& ctx) {
    const int hint = asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint();
    return !BOOST_ASIO_CONCURRENCY_HINT_IS_SPECIAL(hint) && hint > 1;
}

template <typename Executor>
std::optional<bool> loop_serial(const asio::any_io_executor& ex) {
    if (auto* e = ex.target<Executor>()) return e->running_in_this_thread() && !built_for_threads(e->context());
    return std::nullopt;
}

template <typename Strand>
std::optional<bool> strand_serial(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<Strand>()) return s->running_in_this_thread();
    return std::nullopt;
}

}  // namespace

bool runs_serially(const asio::any_io_executor& ex) {
    using Loop = asio::io_context::executor_type;
    using TrackedLoop = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    for (auto r : {strand_serial<asio::strand<Loop>>(ex), strand_serial<asio::strand<asio::any_io_executor>>(ex),
                   loop_serial<Loop>(ex), loop_serial<TrackedLoop>(ex)})
        if (r) return *r;
    // A pool's threads all take its handlers.
    if (ex.target<asio::thread_pool::executor_type>()) return false;
    return true;
}

void check_races_run_serially() { serial_check_on.store(true, std::memory_order_relaxed); }

void detail::assert_serial(const asio::any_io_executor& ex) {
    // Asio's cancellation slots, which the loser's cancellation goes through,
    // are not thread-safe.
    if (!serial_check_on.load(std::memory_order_relaxed) || runs_serially(ex)) return;
    std::fputs("race() off a strand on a loop several threads run\n", stderr);
    std::abort();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
    auto sleep = sleep_for(d);
    auto first = race(std::move(op), std::move(sleep));
    auto r = co_await std::move(first);
    co_return r.index() == 0;
}

}  // namespace gf::async
