#include "store/listing_totals.hpp"

#include <algorithm>

namespace gf::store {
namespace {

// Left among the connection's kept results, which it empties whenever it
// finds something committed since its last read: the mark gone says so.
constexpr std::string_view seen_mark = "\x01listing totals: seen";

// A bound on what user-typed filters can leave behind.
constexpr std::size_t most_kept = 256;

}  // namespace

ListingTotals::~ListingTotals() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The generation moves on once per connection for each commit it sees, when
// it first reads after it. A total counted in a read is kept under the
// generation from before the read's snapshot was fixed, or under the one
// this read itself made when nobody else moved it meanwhile: a commit the
// snapshot misses is seen by some connection later, and moves the
// generation past either, so such a total is never taken as exact.
ListingTotals::Moment ListingTotals::look(Connection& connection, Start before) {
    auto& results = connection.current_results();
    Moment m;
    m.taken = before.taken;
    m.counted = before.generation;
    if (results.totals.find(seen_mark) == results.totals.end()) {
        const std::uint64_t was = generation_.fetch_add(1);
        results.totals.emplace(std::string(seen_mark), 0);
        m.current = was + 1;
        if (was == before.generation) m.counted = m.current;
    } else {
        m.current = generation_.load();
    }
    return m;
}

std::optional<ListingTotals::Found> ListingTotals::find(const std::string& key, const Moment& now) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    if (it->second.generation == now.current) return Found{it->second.total, false};
    if (Clock::now() - it->second.taken <= stale_for) return Found{it->second.total, true};
    return std::nullopt;
}

void ListingTotals::keep(const std::string& key, std::int64_t total, const Moment& counted) {
    std::lock_guard lock(mutex_);
    auto [it, added] = kept_.try_emplace(key);
    // A slower count that began earlier never replaces a later one.
    if (!added && it->second.taken > counted.taken) return;
    it->second.total = total;
    it->second.generation = counted.counted;
    it->second.taken = counted.taken;
    if (added && kept_.size() > most_kept) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.taken < b.second.taken;
        });
        if (oldest != it && !oldest->second.refreshing) kept_.erase(oldest);
    }
}

void ListingTotals::refresh(const std::string& key, std::function<void()> count) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto it = kept_.find(key);
        if (it == kept_.end()) return;
        const auto now = Clock::now();
        if (it->second.refreshing || now - it->second.refreshed < refresh_gap) return;
        it->second.refreshing = true;
        it->second.refreshed = now;
        queue_.emplace_back(key, std::move(count));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void ListingTotals::settle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void ListingTotals::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        auto [key, count] = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        // A count that fails leaves the kept total to age out; the request
        // that then counts it meets the error itself.
        try {
            count();
        } catch (...) {
        }
        lock.lock();
        busy_ = false;
        if (auto it = kept_.find(key); it != kept_.end()) it->second.refreshing = false;
        idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

}  // namespace gf::store
