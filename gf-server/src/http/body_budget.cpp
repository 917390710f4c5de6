/*
 * Limits the memory that request bodies hold together. Each BodyRoom registers a holder with the
 * shared budget, takes bytes before its body grows and returns them all on destruction. When the
 * budget is full, at_least waits and has stalled holders evicted, whose bytes come back once their
 * own rooms are destroyed. The byte count is atomic, while the holder list is guarded by the
 * mutex.
 */
#include "http/body_budget.hpp"

#include <algorithm>

namespace gf::http {

// Small bodies may also use the reserve. With capacity 100, reserve 20 and 95 held, a request for
// 10 makes 105: refused for a large body, granted for a small one.
bool BodyBudget::try_take(std::size_t n, bool small) {
    const std::size_t limit = limits_.capacity + (small ? limits_.floor_reserve : 0);
    std::size_t now = held_.load(std::memory_order_relaxed);
    for (;;) {
        if (now + n > limit) return false;
        // A failed exchange reloads now, so the limit is tested again against the current count.
        if (held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed)) return true;
    }
}

void BodyBudget::give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

void BodyBudget::enter(const std::shared_ptr<Holder>& h) {
    std::lock_guard lock(mutex_);
    holders_.push_back(h);
}

void BodyBudget::leave(const Holder* h) {
    std::lock_guard lock(mutex_);
    // The last holder fills the gap, so the list keeps no order.
    auto it = std::find_if(holders_.begin(), holders_.end(), [h](const auto& p) { return p.get() == h; });
    if (it == holders_.end()) return;
    *it = std::move(holders_.back());
    holders_.pop_back();
}

bool BodyBudget::evict_stalled(std::size_t needed) {
    const auto now = clock::now().time_since_epoch().count();
    const auto stall = limits_.stall.count();
    std::vector<std::shared_ptr<Holder>> stalled;
    {
        std::lock_guard lock(mutex_);
        for (const auto& h : holders_) {
            // Skips holders already told to go, those waiting for room themselves, and those whose
            // eviction would free nothing.
            if (h->evicted.load() || h->waiting.load() || h->held.load() == 0) continue;
            if (now - h->progress_at.load(std::memory_order_relaxed) >= stall) stalled.push_back(h);
        }
    }
    if (stalled.empty()) return false;
    std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) {
        return a->progress_at.load(std::memory_order_relaxed) < b->progress_at.load(std::memory_order_relaxed);
    });
    std::size_t freed = 0;
    for (auto& h : stalled) {
        if (freed >= needed) break;
        // exchange lets only one of several concurrent callers post the eviction.
        if (h->evicted.exchange(true)) continue;
        freed += h->held.load();
        // Runs on the holder's own executor, later. The captured pointer keeps the holder alive
        // until then, and live tells whether its room still exists.
        asio::post(h->executor, [h] {
            if (h->live && h->evict) h->evict();
        });
    }
    return true;
}

BodyRoom::BodyRoom(BodyBudget* budget, asio::any_io_executor executor, std::function<void()> evict)
    : budget_(budget) {
    // A room without a budget is unlimited: at_least grants everything and the destructor has
    // nothing to return.
    if (!budget_) return;
    holder_ = std::make_shared<BodyBudget::Holder>();
    holder_->executor = std::move(executor);
    holder_->evict = std::move(evict);
    budget_->enter(holder_);
}

BodyRoom::~BodyRoom() {
    if (!budget_) return;
    holder_->live = false;
    budget_->leave(holder_.get());
    budget_->give_back(held_);
}

asio::awaitable<bool> BodyRoom::at_least(std::size_t want, std::chrono::steady_clock::time_point until) {
    if (!budget_ || held_ >= want) co_return true;
    constexpr auto look_again = std::chrono::milliseconds(20);
    // want is the body's total, not an increment: holding 16 and wanting 64 takes 48. Whether it
    // counts as small also depends on the total.
    const std::size_t more = want - held_;
    const bool small = want <= budget_->limits().floor;
    bool got = budget_->try_take(more, small);
    if (!got) {
        // Waiting for room is no stall of this body's peer.
        holder_->waiting.store(true);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            // Evicted bytes return only when the other rooms are destroyed, so the loop evicts,
            // sleeps up to 20 ms and tries again, until the deadline or its own eviction.
            budget_->evict_stalled(more);
            const auto now = std::chrono::steady_clock::now();
            if (now >= until || holder_->evicted.load()) break;
            timer.expires_at(std::min(until, now + look_again));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if ((got = budget_->try_take(more, small))) break;
        }
        holder_->waiting.store(false);
        holder_->progressed();
    }
    if (!got) co_return false;
    held_ += more;
    holder_->held.store(held_);
    co_return true;
}

// Doubles up to bound, but never below need: from 8, a need of 10 gives 16, or 12 with bound 12; a
// need of 70 with bound 64 gives 70.
std::size_t body_capacity(std::size_t capacity, std::size_t need, std::size_t bound) {
    if (need <= capacity) return capacity;
    return std::max(need, std::min(bound, 2 * capacity));
}

// Old and new buffers exist together during the copy, so the peak is above the new capacity alone.
void grow_body(std::string& body, std::size_t capacity) {
    if (body.capacity() >= capacity) return;
    std::string grown;
    grown.reserve(capacity);
    grown.append(body);
    body.swap(grown);
}

}  // namespace gf::http
