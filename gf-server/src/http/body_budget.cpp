#include "http/body_budget.hpp"

#include <algorithm>

namespace gf::http {

bool BodyBudget::try_take(std::size_t n) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    for (;;) {
        if (now + n > capacity_) return false;
        if (held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed)) return true;
    }
}

void BodyBudget::give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

asio::awaitable<bool> take_body_room(BodyBudget& budget, std::size_t n, std::chrono::steady_clock::time_point until) {
    constexpr auto look_again = std::chrono::milliseconds(20);
    if (budget.try_take(n)) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return false;
        timer.expires_at(std::min(until, now + look_again));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        if (budget.try_take(n)) co_return true;
    }
}

asio::awaitable<bool> BodyRoom::at_least(std::size_t want, std::chrono::steady_clock::time_point until) {
    if (!budget_ || held_ >= want) co_return true;
    const std::size_t more = want - held_;
    if (!co_await take_body_room(*budget_, more, until)) co_return false;
    held_ += more;
    co_return true;
}

std::size_t body_capacity(std::size_t capacity, std::size_t need, std::size_t bound) {
    if (need <= capacity) return capacity;
    return std::max(need, std::min(bound, 2 * capacity));
}

void grow_body(std::string& body, std::size_t capacity) {
    if (body.capacity() >= capacity) return;
    std::string grown;
    grown.reserve(capacity);
    grown.append(body);
    body.swap(grown);
}

}  // namespace gf::http
