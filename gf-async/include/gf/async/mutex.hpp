#pragma once
// Async mutex: waiters are served strictly first come, first served; a waiter
// whose operation is cancelled leaves the queue without taking the lock.
// Thread-safe; holds no executor of its own (each waiter resumes on its own).
#include "gf/async/detail/hold.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace gf::async {

namespace asio = boost::asio;

namespace detail {
struct MutexState;
struct MutexRelease {
    static void release(MutexState& s);
};
}  // namespace detail

class Mutex {
public:
    // Movable RAII ownership; unlock() or destruction releases. A guard handed
    // to a waiter whose task was cancelled meanwhile releases on destruction,
    // so the lock passes on to the next waiter.
    using Guard = detail::Hold<detail::MutexState, detail::MutexRelease>;

    Mutex();
    // Waiters still queued fail with operation_aborted.
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    Mutex(Mutex&&) noexcept = default;
    Mutex& operator=(Mutex&&) noexcept = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    std::shared_ptr<detail::MutexState> state_;
};

// A value reachable only while its Mutex is held.
template <typename T>
class MutexCell {
public:
    // operator*, operator->; releases on destruction
    using Guard = detail::CellGuard<Mutex::Guard, T>;

    explicit MutexCell(T value = T{}) : value_(std::move(value)) {}

    asio::awaitable<Guard> lock() {
        auto op = mutex_.lock();
        auto g = co_await std::move(op);
        co_return Guard(std::move(g), &value_);
    }
    std::optional<Guard> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

private:
    Mutex mutex_;
    T value_;
};

}  // namespace gf::async
