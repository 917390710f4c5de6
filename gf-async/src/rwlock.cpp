/*
 * Gives coroutines shared or exclusive access, suspending the ones that must wait. The reader
 * count, the writer flag and one queue for both kinds of waiter sit in a shared state under a
 * single mutex. A caller whose quick try fails queues its want, and each release or departure runs
 * the dispatch step, which admits whoever now fits at the head. Once a dispatch is over, waiters
 * remain only while somebody holds the lock.
 */
#include "gf/async/rwlock.hpp"

#include "gf/async/detail/waiter.hpp"

#include <mutex>
#include <variant>

namespace gf::async {
namespace detail {

struct RwWant {
    bool write = false;
};

struct RwState : std::enable_shared_from_this<RwState> {
    using Granted = std::variant<RwLock::ReadGuard, RwLock::WriteGuard>;
    using Queue = WaitQueue<Granted, RwWant>;
    using W = Queue::W;

    std::mutex mu;
    std::size_t readers = 0;
    bool writer = false;
    Queue waiters;

    // Grants from the head of the queue while it is compatible; stops at the
    // first waiter that must wait, so nobody overtakes a queued writer.
    void dispatch() {
        while (!waiters.empty()) {
            if (waiters.front().extra.write) {
                if (writer || readers > 0) return;
                writer = true;
                waiters.pop()->grant(Granted(std::in_place_index<1>, RwLock::WriteGuard(shared_from_this())));
                return;
            }
            if (writer) return;
            // With nothing held and read, read, write queued, two passes make readers 2 and the
            // third stops at the writer, which stays until both have released.
            ++readers;
            waiters.pop()->grant(Granted(std::in_place_index<0>, RwLock::ReadGuard(shared_from_this())));
        }
    }

    void start_wait(std::shared_ptr<W> w) {
        detail::StateLock lk(mu);
        if (Queue::cancelled_before_start(*w)) return;
        waiters.push(std::move(w));
        // The holder may have released between the failed try in read() or write() and this lock.
        // Dispatching here grants such a waiter at once; otherwise it could wait for a release
        // that has already happened.
        dispatch();
    }

    void cancel_wait(W& w) {
        detail::StateLock lk(mu);
        // A writer leaving the head may let the readers behind it in.
        if (waiters.cancel(w)) dispatch();
    }

    std::optional<RwLock::ReadGuard> try_read() {
        detail::StateLock lk(mu);
        if (writer || !waiters.empty()) return std::nullopt;
        ++readers;
        return RwLock::ReadGuard(shared_from_this());
    }

    std::optional<RwLock::WriteGuard> try_write() {
        detail::StateLock lk(mu);
        // The queue needs no check here: dispatch leaves waiters behind only while a reader or
        // writer is in, so a free lock has an empty queue.
        if (writer || readers > 0) return std::nullopt;
        writer = true;
        return RwLock::WriteGuard(shared_from_this());
    }

    void release_read() {
        detail::StateLock lk(mu);
        --readers;
        dispatch();
    }

    void release_write() {
        detail::StateLock lk(mu);
        writer = false;
        dispatch();
    }

    void shut() {
        detail::StateLock lk(mu);
        waiters.abort_all();
    }
};

void ReadRelease::release(RwState& s) { s.release_read(); }
void WriteRelease::release(RwState& s) { s.release_write(); }

}  // namespace detail

RwLock::RwLock() : state_(std::make_shared<detail::RwState>()) {}

RwLock::~RwLock() {
    if (state_) state_->shut();
}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
    // This copy lives in the coroutine frame and keeps the state alive if the RwLock is destroyed
    // during the wait.
    auto state = state_;
    if (auto g = state->try_read()) co_return std::move(*g);
    auto op = detail::async_wait<detail::RwState::Granted>(state, detail::RwWant{false}, asio::use_awaitable);
    auto g = co_await std::move(op);
    co_return std::get<0>(std::move(*g));
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
    auto state = state_;
    if (auto g = state->try_write()) co_return std::move(*g);
    auto op = detail::async_wait<detail::RwState::Granted>(state, detail::RwWant{true}, asio::use_awaitable);
    auto g = co_await std::move(op);
    co_return std::get<1>(std::move(*g));
}

std::optional<RwLock::ReadGuard> RwLock::try_read() { return state_->try_read(); }
std::optional<RwLock::WriteGuard> RwLock::try_write() { return state_->try_write(); }

}  // namespace gf::async
