#pragma once
// What the request bodies being read hold together, over every connection
// of a server. A body takes room before its bytes are read and gives it all
// back when its read ends; a body that finds no room is not read on (its
// bytes wait in the peer's buffers) until there is, or its deadline passes.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace gf::http {

namespace asio = boost::asio;

class BodyBudget {
public:
    explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Takes `n` bytes when they fit; false otherwise.
    bool try_take(std::size_t n);
    void give_back(std::size_t n);
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> held_{0};
};

// Takes `n` bytes of `budget`, waiting for room until `until`; false when
// the time ran out first. Connections on other threads give room back, so
// the wait looks again every few milliseconds instead of being woken.
asio::awaitable<bool> take_body_room(BodyBudget& budget, std::size_t n, std::chrono::steady_clock::time_point until);

// Room a body read holds, given back when the read ends however it ends.
class BodyRoom {
public:
    explicit BodyRoom(BodyBudget* budget) : budget_(budget) {}
    ~BodyRoom() {
        if (budget_) budget_->give_back(held_);
    }
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;

    // Makes the room held at least `want` bytes; false when the wait for
    // it ran out at `until`. Without a budget there is always room.
    asio::awaitable<bool> at_least(std::size_t want, std::chrono::steady_clock::time_point until);

private:
    BodyBudget* budget_;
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
