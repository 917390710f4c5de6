#pragma once
// Time this process was able to run. A process stopped (SIGSTOP, a paused VM)
// sees the monotonic clock jump by the whole pause when it resumes; a timer
// that judges a peer by such a jump blames the peer for our own absence.
// Waits measured here leave a pause out.
#include "gf/async/race.hpp"

#include <chrono>
#include <optional>

namespace gf::core {

// Monotonic time minus the stretches in which this process did not run. A
// stretch still going on (the watch thread has not run since it resumed)
// already counts as lost.
std::chrono::steady_clock::time_point awake_now();

// Sleeps until `d` of awake time has passed.
boost::asio::awaitable<void> awake_sleep_for(std::chrono::steady_clock::duration d);

// The result, or nullopt when `d` of awake time passed first (the operation
// is cancelled). Call it on a strand, as async::race.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_awake_timeout(boost::asio::awaitable<T> op,
                                                            std::chrono::steady_clock::duration d) {
    auto sleep = awake_sleep_for(d);
    auto first = async::race(std::move(op), std::move(sleep));
    auto r = co_await std::move(first);
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}
// True when `op` finished before `d` of awake time passed.
boost::asio::awaitable<bool> with_awake_timeout(boost::asio::awaitable<void> op,
                                                std::chrono::steady_clock::duration d);

}  // namespace gf::core
