#pragma once
// The totals of the listings whose filters no count table covers (a tag or a
// material mixed with another filter, a text): counting one walks all its
// matches, a few hundred milliseconds for a tag on half the catalog, and
// during a run every commit would have each page count it again. A total is
// kept per filter with the catalog's write generation it was counted at:
// exact while nothing was committed since; once something was, it is given
// for at most a second more, marked stale, while it is counted again on a
// thread of its own; older than that it is counted again for the request.
#include "store/engine/connection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace gf::store {

class ListingTotals {
public:
    using Clock = std::chrono::steady_clock;
    // How long a total counted before the latest commit may still be given,
    // marked stale.
    static constexpr std::chrono::milliseconds stale_for{1000};
    // The least time between two counts of one filter off the request path:
    // half the time it may be given stale, so a count that takes a few
    // hundred milliseconds lands before the last one ages out.
    static constexpr std::chrono::milliseconds refresh_gap{500};

    ListingTotals() = default;
    ~ListingTotals();
    ListingTotals(const ListingTotals&) = delete;
    ListingTotals& operator=(const ListingTotals&) = delete;

    // Where a read of the catalog stands. `start` is taken before the read's
    // snapshot is fixed, `look` after it.
    struct Moment {
        std::uint64_t current = 0;  // what a kept total must have been counted at to be exact now
        std::uint64_t counted = 0;  // what a total counted in this read is kept under
        Clock::time_point taken{};
    };
    struct Start {
        std::uint64_t generation;
        Clock::time_point taken;
    };
    Start start() const { return Start{generation_.load(), Clock::now()}; }
    // Inside the read transaction, as its first statement: fixes its
    // snapshot and tells whether the connection saw a commit since its last
    // read (then the generation moves on).
    Moment look(Connection& connection, Start before);

    struct Found {
        std::int64_t total = 0;
        bool stale = false;
    };
    // The kept total of `key`: exact at `now`, or stale but young enough;
    // nothing when it must be counted again.
    std::optional<Found> find(const std::string& key, const Moment& now);
    void keep(const std::string& key, std::int64_t total, const Moment& counted);

    // Runs `count` on the totals' own thread, unless one for `key` is waiting
    // or running, or began less than `refresh_gap` ago.
    void refresh(const std::string& key, std::function<void()> count);

    // Waits until no refresh is waiting or running (for tests).
    void settle();

private:
    struct Kept {
        std::int64_t total = 0;
        std::uint64_t generation = 0;
        Clock::time_point taken{};
        Clock::time_point refreshed{};  // when its last refresh began
        bool refreshing = false;
    };
    void run();

    std::atomic<std::uint64_t> generation_{1};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::string, Kept, std::less<>> kept_;
    std::deque<std::pair<std::string, std::function<void()>>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started at the first refresh
};

}  // namespace gf::store
