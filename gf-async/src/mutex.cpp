/*
 * lock() tries the flag first and queues a waiter only when that fails. Releasing a guard either
 * clears the flag or hands a new guard to the front waiter. Guards share ownership of the state,
 * so one can still be released after its Mutex is destroyed.
 */
#include "gf/async/mutex.hpp"

#include "gf/async/detail/waiter.hpp"

#include <mutex>

namespace gf::async {
namespace detail {

struct MutexState : std::enable_shared_from_this<MutexState> {
    using Queue = WaitQueue<Mutex::Guard>;
    using W = Queue::W;

    std::mutex mu;
    // Stays true across a hand-over in unlock(); while it is false, the queue is empty.
    bool locked = false;
    Queue waiters;

    Mutex::Guard make_guard() { return Mutex::Guard(shared_from_this()); }

    void start_wait(std::shared_ptr<W> w) {
        detail::StateLock lk(mu);
        if (Queue::cancelled_before_start(*w)) return;
        if (!locked) {
            locked = true;
            // A handler destroyed unrun drops this guard, which calls unlock() and takes mu again;
            // StateLock therefore posts only after releasing mu.
            w->grant(make_guard());
            return;
        }
        waiters.push(std::move(w));
    }

    void cancel_wait(W& w) {
        detail::StateLock lk(mu);
        waiters.cancel(w);
    }

    std::optional<Mutex::Guard> try_lock() {
        detail::StateLock lk(mu);
        if (locked) return std::nullopt;
        locked = true;
        return make_guard();
    }

    // Ownership goes straight to the oldest waiter, so no later try_lock can
    // overtake it.
    void unlock() {
        detail::StateLock lk(mu);
        if (waiters.empty()) {
            locked = false;
            return;
        }
        waiters.pop()->grant(make_guard());
    }

    void shut() {
        detail::StateLock lk(mu);
        waiters.abort_all();
    }
};

void MutexRelease::release(MutexState& s) { s.unlock(); }

}  // namespace detail

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() {
    if (state_) state_->shut();
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
    auto state = state_;
    if (auto g = state->try_lock()) co_return std::move(*g);
    // The holder may have released since try_lock(), so start_wait tests the flag again under mu.
    auto op = detail::async_wait<Guard>(state, detail::NoExtra{}, asio::use_awaitable);
    auto g = co_await std::move(op);
    co_return std::move(*g);
}

std::optional<Mutex::Guard> Mutex::try_lock() { return state_->try_lock(); }

}  // namespace gf::async
