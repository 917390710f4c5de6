/*
 * Creates the one shared read pool on first use, sized by the core count.
 */
#include "store/library_reads.hpp"

#include <algorithm>
#include <thread>

namespace gf::store {

// A core count of 0 (unknown) still gives one thread.
std::size_t library_read_threads() { return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 8); }

boost::asio::thread_pool& library_read_pool() {
    static boost::asio::thread_pool pool(library_read_threads());
    return pool;
}

}  // namespace gf::store
