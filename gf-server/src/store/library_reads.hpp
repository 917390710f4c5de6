#pragma once
// The library's listings, tag counts and statistics run on a few threads of
// their own rather than on the blocking pool. A page polled without pause
// (several tabs, a script) otherwise kept as many pool threads and cores
// busy as it had connections, and a curate run beside it, whose downloads,
// syncs and catalog writes wait for the same threads and cores, took half as
// long again. Reads beyond these threads wait their turn; the run keeps the
// rest of the machine.
#include "gf/async/blocking.hpp"
#include "store/catalog.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <utility>

namespace gf::store {

// One thread, another per eight cores from sixteen: the five requests of a
// page load are answered in turn within a few tens of milliseconds, and each
// thread more kept busy copying pages slowed a run beside it (by a fifth
// with two threads on eight cores, a tenth with one).
std::size_t library_read_threads();
boost::asio::thread_pool& library_read_pool();

// run_blocking on the library's threads.
template <typename F>
auto run_library_read(F fn) {
    return async::run_blocking_on(library_read_pool(), [fn = std::move(fn)]() mutable {
        LongReads long_reads;
        return fn();
    });
}

}  // namespace gf::store
