#pragma once
// Async read-write lock, fair: once a writer waits, later readers queue behind
// it (FIFO), so writers are not starved. Cancelled waiters leave the queue.
#include "gf/async/detail/hold.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace gf::async {

namespace asio = boost::asio;

namespace detail {
struct RwState;
struct ReadRelease {
    static void release(RwState& s);
};
struct WriteRelease {
    static void release(RwState& s);
};
}  // namespace detail

class RwLock {
public:
    // Movable RAII; unlock() or destruction releases.
    using ReadGuard = detail::Hold<detail::RwState, detail::ReadRelease>;
    using WriteGuard = detail::Hold<detail::RwState, detail::WriteRelease>;

    RwLock();
    // Waiters still queued fail with operation_aborted.
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    RwLock(RwLock&&) noexcept = default;
    RwLock& operator=(RwLock&&) = delete;

    asio::awaitable<ReadGuard> read();
    asio::awaitable<WriteGuard> write();
    // try_read fails while a writer holds the lock or anyone is queued.
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

private:
    std::shared_ptr<detail::RwState> state_;
};

// A value behind an RwLock: read guards give const access, write guards mutable.
template <typename T>
class RwCell {
public:
    using ReadGuard = detail::CellGuard<RwLock::ReadGuard, const T>;
    using WriteGuard = detail::CellGuard<RwLock::WriteGuard, T>;

    explicit RwCell(T value = T{}) : value_(std::move(value)) {}

    asio::awaitable<ReadGuard> read() {
        auto op = lock_.read();
        auto g = co_await std::move(op);
        co_return ReadGuard(std::move(g), &value_);
    }
    asio::awaitable<WriteGuard> write() {
        auto op = lock_.write();
        auto g = co_await std::move(op);
        co_return WriteGuard(std::move(g), &value_);
    }
    std::optional<ReadGuard> try_read() {
        auto g = lock_.try_read();
        if (!g) return std::nullopt;
        return ReadGuard(std::move(*g), &value_);
    }
    std::optional<WriteGuard> try_write() {
        auto g = lock_.try_write();
        if (!g) return std::nullopt;
        return WriteGuard(std::move(*g), &value_);
    }

private:
    RwLock lock_;
    T value_;
};

}  // namespace gf::async
