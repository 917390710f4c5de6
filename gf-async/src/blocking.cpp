#include "gf/async/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace gf::async {

namespace detail {
std::atomic<std::size_t>& in_flight_count() {
    static std::atomic<std::size_t> n{0};
    return n;
}
}  // namespace detail

std::size_t blocking_tasks_in_flight() { return detail::in_flight_count().load(); }

asio::thread_pool& blocking_pool(std::size_t threads) {
    // Blocking work waits on disks more than it computes: allow more tasks
    // than cores.
    static asio::thread_pool pool(threads ? threads : std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace gf::async
