#include "gf/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace gf::async {

asio::thread_pool& blocking_pool(std::size_t threads) {
    // Blocking work waits on disks more than it computes: allow more tasks
    // than cores.
    static asio::thread_pool pool(threads ? threads : std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace gf::async
