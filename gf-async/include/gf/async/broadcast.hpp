#pragma once
// Fixed-capacity broadcast: send never waits; each receiver reads every event
// in order, and a receiver that fell more than `capacity` behind is told how
// many events it missed and continues with the oldest one still held.
#include "gf/async/detail/waiter.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace gf::async {

namespace asio = boost::asio;

struct Lagged {
    std::uint64_t skipped;
    bool operator==(const Lagged&) const = default;
};
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <typename T>
using Received = std::variant<T, Lagged, Closed>;

namespace detail {

// Events carry consecutive sequence numbers; `first` is the number of the
// oldest event held and each receiver keeps the number of its next event.
template <typename T>
struct BroadcastState {
    using Queue = WaitQueue<std::monostate, std::uint64_t>;  // parked at this sequence number
    using W = Queue::W;

    explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    const std::size_t capacity;
    mutable std::mutex mu;
    std::deque<T> events;
    std::uint64_t first = 0;
    bool closed = false;
    std::size_t receivers = 0;
    // How many receivers stand at each next position. Events before the
    // lowest one can never be read again (a new receiver starts at the end),
    // so they are dropped at once instead of waiting to be overwritten.
    std::map<std::uint64_t, std::size_t> positions;
    Queue waiters;

    std::uint64_t end() const { return first + events.size(); }

    void join(std::uint64_t at) { ++positions[at]; }
    void leave(std::uint64_t at) {
        auto it = positions.find(at);
        if (it != positions.end() && --it->second == 0) positions.erase(it);
    }
    void move_to(std::uint64_t& next, std::uint64_t to) {
        leave(next);
        join(to);
        next = to;
        trim();
    }
    void trim() {
        const std::uint64_t low = positions.empty() ? end() : positions.begin()->first;
        while (first < low && !events.empty()) {
            events.pop_front();
            ++first;
        }
    }

    std::optional<Received<T>> poll(std::uint64_t& next) {
        detail::StateLock lk(mu);
        if (next < first) {
            Lagged lag{first - next};
            move_to(next, first);
            return Received<T>(std::in_place_index<1>, lag);
        }
        if (next < end()) {
            Received<T> r(std::in_place_index<0>, events[next - first]);
            move_to(next, next + 1);
            return r;
        }
        if (closed) return Received<T>(std::in_place_index<2>);
        return std::nullopt;
    }

    std::size_t poll_many(std::uint64_t& next, std::vector<T>& out, std::size_t max) {
        detail::StateLock lk(mu);
        if (next < first || next >= end()) return 0;
        const std::size_t n = std::min<std::size_t>(max, end() - next);
        const auto from = events.begin() + static_cast<std::ptrdiff_t>(next - first);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
        move_to(next, next + n);
        return n;
    }

    void start_wait(std::shared_ptr<W> w) {
        detail::StateLock lk(mu);
        if (Queue::cancelled_before_start(*w)) return;
        if (closed || w->extra != end()) return w->grant({});
        waiters.push(std::move(w));
    }
    void cancel_wait(W& w) {
        detail::StateLock lk(mu);
        waiters.cancel(w);
    }

    void wake_all() {
        while (!waiters.empty()) waiters.pop()->grant({});
    }
};

}  // namespace detail

template <typename T>
class Broadcast {
public:
    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::move(o.state_);
                next_ = o.next_;
            }
            return *this;
        }
        ~Receiver() { release(); }

        // The next event, Lagged{n} once after an overrun, Closed after close()
        // when everything sent before it was read. Cancellable; a cancelled
        // receive loses no event. One task receives at a time per Receiver.
        asio::awaitable<Received<T>> receive() {
            auto state = state_;
            for (;;) {
                if (auto r = state->poll(next_)) co_return std::move(*r);
                auto op = detail::async_wait<std::monostate>(state, next_, asio::use_awaitable);
                co_await std::move(op);
            }
        }
        std::optional<Received<T>> try_receive() { return state_->poll(next_); }
        // Appends up to `max` waiting events to `out` under one lock and
        // answers how many; 0 when none is waiting or when try_receive()
        // has a Lagged or Closed to tell. A follower that is behind reads
        // its backlog this way without taking the lock once per event.
        std::size_t try_receive_many(std::vector<T>& out, std::size_t max) {
            return state_->poll_many(next_, out, max);
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
            : state_(std::move(s)), next_(next) {}
        void release() {
            auto s = std::move(state_);
            if (!s) return;
            detail::StateLock lk(s->mu);
            --s->receivers;
            s->leave(next_);
            s->trim();
        }

        std::shared_ptr<detail::BroadcastState<T>> state_;
        std::uint64_t next_ = 0;
    };

    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
    // Destruction closes: receivers read what is held, then Closed.
    ~Broadcast() {
        if (state_) close();
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast&&) = delete;

    // Queues a copy for every receiver; answers how many receivers exist.
    // After close() the value is dropped and 0 is answered.
    std::size_t send(T value) {
        auto& s = *state_;
        detail::StateLock lk(s.mu);
        if (s.closed) return 0;
        s.events.push_back(std::move(value));
        if (s.events.size() > s.capacity) {
            s.events.pop_front();
            ++s.first;
        }
        s.trim();
        s.wake_all();
        return s.receivers;
    }
    // A receiver that sees only events sent after this call.
    Receiver subscribe() {
        auto& s = *state_;
        detail::StateLock lk(s.mu);
        ++s.receivers;
        s.join(s.end());
        return Receiver(state_, s.end());
    }
    std::size_t receiver_count() const {
        detail::StateLock lk(state_->mu);
        return state_->receivers;
    }
    // Events some receiver has yet to read (the rest are dropped at once):
    // 0 once every receiver has taken everything sent.
    std::size_t held() const {
        detail::StateLock lk(state_->mu);
        return state_->events.size();
    }
    void close() {
        auto& s = *state_;
        detail::StateLock lk(s.mu);
        s.closed = true;
        s.wake_all();
    }
    std::size_t capacity() const { return state_->capacity; }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace gf::async
