#pragma once
// First of two operations; the loser is cancelled and awaited before return.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace gf::async {

namespace asio = boost::asio;

// index 0 when `a` finished first, 1 for `b` (void results become std::monostate).
template <typename A, typename B>
asio::awaitable<std::variant<A, B>> race(asio::awaitable<A> a, asio::awaitable<B> b);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The result, or nullopt when `d` passed first (the operation is cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d);
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

}  // namespace gf::async
