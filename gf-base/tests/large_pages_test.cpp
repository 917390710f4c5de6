// Arrays on the large-page allocator hold what they are given while they
// grow from the heap into mappings of their own and back.
#include "gf/base/large_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gf::base {
namespace {

TEST(LargePages, ArraysKeepTheirContentsAcrossTheHeapAndTheirOwnMappings) {
    std::vector<std::uint64_t, LargePageAllocator<std::uint64_t>> v;
    constexpr std::uint64_t n = 3 * large_page_bytes / sizeof(std::uint64_t) + 7;
    for (std::uint64_t i = 0; i < n; ++i) v.push_back(i * std::uint64_t{2654435761});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % large_page_bytes, 0u) << "a mapping of its own";
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * std::uint64_t{2654435761}) << i;
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v.back(), 9 * std::uint64_t{2654435761});

    std::basic_string<char, std::char_traits<char>, LargePageAllocator<char>> text;
    std::string want;
    for (int i = 0; text.size() < 2 * large_page_bytes; ++i) {
        const std::string part = "name_" + std::to_string(i) + ".png";
        text += part;
        want += part;
    }
    EXPECT_EQ(std::string_view(text), std::string_view(want));
}

// Mappings given back are handed out again: arrays alive at once never
// share one, whatever sizes come and go, and a smaller array in a kept larger
// mapping keeps all it is given.
TEST(LargePages, KeptMappingsAreNeverHandedToTwoArraysAtOnce) {
    using Array = std::vector<std::uint32_t, LargePageAllocator<std::uint32_t>>;
    constexpr std::size_t page_words = large_page_bytes / sizeof(std::uint32_t);
    std::vector<Array> alive;
    std::uint32_t tag = 1;
    for (std::size_t round = 0; round < 6; ++round) {
        for (std::size_t pages : {1u, 3u, 2u, 5u, 3u}) {
            Array a(pages * page_words + round, tag);
            alive.push_back(std::move(a));
            ++tag;
        }
        // Every array still holds its own tag everywhere.
        for (const auto& a : alive) {
            const std::uint32_t t = a.front();
            for (std::size_t i = 0; i < a.size(); i += 1021) ASSERT_EQ(a[i], t);
            ASSERT_EQ(a.back(), t);
        }
        // Some given back, to be handed out again in the next round.
        alive.erase(alive.begin(), alive.begin() + 3);
    }
}

}  // namespace
}  // namespace gf::base
