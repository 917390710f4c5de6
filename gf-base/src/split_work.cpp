/*
 * Ranges before the last get a thread each, the caller runs the last, and the first exception is
 * held until all have finished.
 */
#include "gf/base/split_work.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace gf::base {

std::size_t ranges_for(std::size_t rows, std::size_t least_rows) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With least_rows 100000, 250000 rows give 2 ranges if the machine has two threads, and 50000
    // give 0, raised to 1.
    return std::clamp<std::size_t>(rows / std::max<std::size_t>(1, least_rows), 1, std::min<std::size_t>(4, cores));
}

void split_work(std::size_t rows, std::size_t ranges,
                const std::function<void(std::size_t range, std::size_t begin, std::size_t end)>& fn) {
    // No more ranges than rows, but at least one: with no rows fn is still called once, with an
    // empty range.
    ranges = std::clamp<std::size_t>(ranges, 1, std::max<std::size_t>(1, rows));
    std::mutex mutex;
    std::exception_ptr failed;
    auto run = [&](std::size_t r) {
        try {
            fn(r, range_begin(rows, ranges, r), range_begin(rows, ranges, r + 1));
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    {
        // The jthreads join as this block ends, so `failed` is read below without the lock.
        std::vector<std::jthread> threads;
        threads.reserve(ranges - 1);
        try {
            // If only range 0 of 4 got its thread, size() is 1 and the handler runs ranges 1 and
            // 2.
            for (std::size_t r = 0; r + 1 < ranges; ++r) threads.emplace_back(run, r);
        } catch (...) {
            // No thread to be had: what is left runs here.
            for (std::size_t r = threads.size(); r + 1 < ranges; ++r) run(r);
        }
        run(ranges - 1);
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace gf::base
