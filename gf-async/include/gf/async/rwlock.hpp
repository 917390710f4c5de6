#pragma once
// Async read-write lock, fair: once a writer waits, later readers queue behind
// it (FIFO), so writers are not starved. Cancelled waiters leave the queue.
#include <boost/asio.hpp>

#include <optional>

namespace gf::async {

namespace asio = boost::asio;

class RwLock {
public:
    class ReadGuard;   // movable RAII
    class WriteGuard;  // movable RAII

    asio::awaitable<ReadGuard> read();
    asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
};

// A value behind an RwLock: read guards give const access, write guards mutable.
template <typename T>
class RwCell {
public:
    class ReadGuard;   // const T& via operator*, operator->
    class WriteGuard;  // T& via operator*, operator->

    explicit RwCell(T value = T{});
    asio::awaitable<ReadGuard> read();
    asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
};

}  // namespace gf::async
