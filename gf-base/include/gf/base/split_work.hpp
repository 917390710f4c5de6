#pragma once
// Work over a long array shared by a few threads of its own, each a
// contiguous range: the listings of a million names spend most of their time
// in loops whose rows do not depend on each other. Small arrays stay on the
// calling thread.
#include <cstddef>
#include <functional>

namespace gf::base {

// How many ranges `rows` is cut into: one per `least_rows`, at most four
// (one of them the caller's) and never more than the machine's threads.
std::size_t ranges_for(std::size_t rows, std::size_t least_rows);

// Calls fn(range, begin, end) for each of `ranges` ranges of [0, rows), the
// last one on the calling thread, and returns once all are done. The first
// exception thrown by any range is rethrown here.
void split_work(std::size_t rows, std::size_t ranges,
                const std::function<void(std::size_t range, std::size_t begin, std::size_t end)>& fn);

// A range's bounds: [rows * range / ranges, rows * (range + 1) / ranges).
inline std::size_t range_begin(std::size_t rows, std::size_t ranges, std::size_t range) {
    return rows / ranges * range + rows % ranges * range / ranges;
}

}  // namespace gf::base
