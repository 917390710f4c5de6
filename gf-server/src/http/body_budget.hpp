#pragma once
// What the request bodies being read hold together, over every connection
// of a server. A body takes room before its bytes are read and gives it all
// back when its read ends; a body that finds no room is not read on (its
// bytes wait in the peer's buffers) until there is, or its deadline passes.
//
// One peer must not starve the others of it: a body of at most `floor`
// bytes may also use a reserve beyond the capacity, so small forms go
// through at once, and a body that finds no room has the stalled holders
// cut (those whose peer sent nothing for the stall span while they waited
// for no room themselves), the longest silent first.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gf::http {

namespace asio = boost::asio;

class BodyBudget {
public:
    using clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t capacity;
        std::size_t floor = 64 * 1024;
        std::size_t floor_reserve = 4u << 20;
        clock::duration stall = std::chrono::seconds(1);
    };

    // One read holding room. Touched by its own connection's executor, and
    // looked at (progress, waiting) by whoever looks for stalled holders.
    struct Holder {
        asio::any_io_executor executor;
        // Runs on `executor` while `live`, at most once.
        std::function<void()> evict;
        bool live = true;  // the executor's own
        std::atomic<std::size_t> held{0};
        std::atomic<clock::rep> progress_at{clock::now().time_since_epoch().count()};
        std::atomic<bool> waiting{false};
        std::atomic<bool> evicted{false};
        void progressed() { progress_at.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    };

    explicit BodyBudget(std::size_t capacity) : limits_{capacity} {}
    explicit BodyBudget(Limits limits) : limits_(limits) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `n` bytes when they fit; `small` lets them into the reserve too.
    bool try_take(std::size_t n, bool small = false);
    void give_back(std::size_t n);
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    const Limits& limits() const { return limits_; }

    void enter(const std::shared_ptr<Holder>& h);
    void leave(const Holder* h);
    // Cuts stalled holders, longest silent first, until what they hold
    // covers `needed`; the room comes back as their reads end. False when
    // no holder is stalled.
    bool evict_stalled(std::size_t needed);

private:
    const Limits limits_;
    std::atomic<std::size_t> held_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Holder>> holders_;
};

// Room a body read holds, given back when the read ends however it ends.
// Made and ended on the read's own executor.
class BodyRoom {
public:
    // `evict` cuts the read (it runs on the read's executor); it is called
    // only for a read whose peer stalled while others wait for room.
    BodyRoom(BodyBudget* budget, asio::any_io_executor executor, std::function<void()> evict);
    ~BodyRoom();
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;

    // Makes the room held at least `want` bytes; false when the wait for
    // it ran out at `until`. Without a budget there is always room.
    asio::awaitable<bool> at_least(std::size_t want, std::chrono::steady_clock::time_point until);
    // Bytes of the body arrived.
    void progressed() {
        if (holder_) holder_->progressed();
    }
    // What it reads is whole: from now on it is never cut for another's sake.
    void keep() {
        if (holder_) holder_->waiting.store(true);
    }
    // Cut to make room for another body.
    bool evicted() const { return holder_ && holder_->evicted.load(); }

private:
    BodyBudget* budget_;
    std::shared_ptr<BodyBudget::Holder> holder_;
    std::size_t held_ = 0;
};

// The capacity a body's buffer moves to so that it holds `need` bytes: at
// least double the current one, so that appending stays linear, and never
// past `bound` (the declared length or the limit). Room is taken for this
// before the buffer grows, so what a body holds is what the budget counts.
std::size_t body_capacity(std::size_t capacity, std::size_t need, std::size_t bound);

// Moves `body` to exactly `capacity` bytes when it holds less (a plain
// reserve may round up past what the budget granted).
void grow_body(std::string& body, std::size_t capacity);

}  // namespace gf::http
