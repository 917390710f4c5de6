// Work shared by threads: every row in exactly one range, in order, and a
// failure in any range reaches the caller.
#include "gf/base/split_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace gf::base {
namespace {

TEST(SplitWork, EveryRowFallsInExactlyOneRangeInOrder) {
    struct Case {
        std::size_t rows, ranges;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{1, 4}, Case{3, 4}, Case{10, 3}, Case{1000, 4}, Case{1001, 7}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows in " + std::to_string(c.ranges));
        std::vector<std::atomic<int>> seen(c.rows);
        std::vector<std::pair<std::size_t, std::size_t>> bounds(c.ranges, {1, 0});
        split_work(c.rows, c.ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
            bounds[r] = {begin, end};
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < c.rows; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
        // Ranges that ran lie end to end from the first row.
        std::size_t at = 0;
        for (auto [b, e] : bounds) {
            if (b > e) continue;  // a range never made (more ranges than rows)
            EXPECT_EQ(b, at);
            at = e;
        }
        EXPECT_EQ(at, c.rows);
    }
}

TEST(SplitWork, AFailureInAnyRangeIsThrownToTheCaller) {
    for (std::size_t failing : {0u, 2u, 3u}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(split_work(400, 4,
                                [&](std::size_t r, std::size_t, std::size_t) {
                                    ++ran;
                                    if (r == failing) throw std::runtime_error("range failed");
                                }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), 4) << "the other ranges still ran to their end";
    }
}

TEST(SplitWork, RangesGrowWithTheRowsUpToAFewThreads) {
    EXPECT_EQ(ranges_for(0, 100), 1u);
    EXPECT_EQ(ranges_for(99, 100), 1u);
    EXPECT_LE(ranges_for(1'000'000, 100), 4u);
    EXPECT_GE(ranges_for(1'000'000, 100), 1u);
}

}  // namespace
}  // namespace gf::base
