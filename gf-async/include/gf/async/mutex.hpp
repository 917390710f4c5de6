#pragma once
// Async mutex: waiters are served strictly first come, first served; a waiter
// whose operation is cancelled leaves the queue without taking the lock.
// Thread-safe; holds no executor of its own (each waiter resumes on its own).
#include <boost/asio.hpp>

#include <optional>

namespace gf::async {

namespace asio = boost::asio;

class Mutex {
public:
    class Guard;  // movable RAII ownership; unlock() or destruction releases

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
};

// A value reachable only while its Mutex is held.
template <typename T>
class MutexCell {
public:
    class Guard;  // operator*, operator->; releases on destruction

    explicit MutexCell(T value = T{});
    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
};

}  // namespace gf::async
