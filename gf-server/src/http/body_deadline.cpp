/*
 * Works out a body read's deadline from the bytes counted so far and keeps no state, so the result
 * moves only when it is asked for again.
 */
#include "http/body_deadline.hpp"

#include <algorithm>

namespace gf::http {

std::chrono::steady_clock::time_point body_due(const ServeOptions& options, std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::time_point paced_from, std::size_t received) {
    using namespace std::chrono;
    const auto last = start + options.body_timeout;
    // A zero rate turns pacing off, and returning here keeps it out of the division below.
    if (options.body_min_rate == 0) return last;
    // Each byte buys 1/rate of a second beyond the grace.
    const auto earned = duration_cast<steady_clock::duration>(
        duration<double>(static_cast<double>(received) / static_cast<double>(options.body_min_rate)));
    // With a grace of 10 s, a rate of 1000 and 5000 bytes received, this is 15 s after
    // `paced_from`, or `last` if sooner.
    return std::min(last, paced_from + options.body_grace + earned);
}

}  // namespace gf::http
