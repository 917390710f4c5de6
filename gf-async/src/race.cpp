#include "gf/async/race.hpp"

namespace gf::async {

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
