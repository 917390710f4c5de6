#pragma once
// First of two operations; the loser is cancelled and awaited before return.
// Both run on the caller's executor: on an io_context run by several threads,
// call these from a task spawned on a strand, because Asio's cancellation
// slots are not thread-safe.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace gf::async {

namespace asio = boost::asio;

// True when no other thread can run a handler of `ex` while the caller runs
// one: a strand the caller is on, or a loop that a single thread runs. An
// executor of a kind it does not know counts as serial.
bool runs_serially(const asio::any_io_executor& ex);

namespace detail {

// Aborts (where the check is on: serial_check.hpp) when race() runs off its strand.
void assert_serial(const asio::any_io_executor& ex);

template <typename T>
using value_or_monostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Wrapped in optional so that a cancelled loser needs no default value.
template <typename T>
asio::awaitable<std::optional<value_or_monostate<T>>> as_optional(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::monostate{};
    } else {
        auto v = co_await std::move(op);
        co_return std::move(v);
    }
}

}  // namespace detail

// index 0 when `a` finished first, 1 for `b` (void results become std::monostate).
// Whichever finishes first wins, also by throwing: its exception propagates
// (after the other one was cancelled and has finished).
template <typename A, typename B>
asio::awaitable<std::variant<detail::value_or_monostate<A>, detail::value_or_monostate<B>>> race(
    asio::awaitable<A> a, asio::awaitable<B> b) {
    using Result = std::variant<detail::value_or_monostate<A>, detail::value_or_monostate<B>>;
    auto ex = co_await asio::this_coro::executor;
    detail::assert_serial(ex);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::as_optional(std::move(a)), asio::deferred),
        asio::co_spawn(ex, detail::as_optional(std::move(b)), asio::deferred));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    auto [order, ea, ra, eb, rb] = co_await std::move(wait);
    if (order[0] == 0) {
        if (ea) std::rethrow_exception(ea);
        co_return Result(std::in_place_index<0>, std::move(*ra));
    }
    if (eb) std::rethrow_exception(eb);
    co_return Result(std::in_place_index<1>, std::move(*rb));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The result, or nullopt when `d` passed first (the operation is cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
    auto sleep = sleep_for(d);
    auto first = race(std::move(op), std::move(sleep));
    auto r = co_await std::move(first);
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}
// True when `op` finished before `d` passed.
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

}  // namespace gf::async
