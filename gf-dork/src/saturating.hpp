/*
 * Adds and multiplies 64-bit counts so that overflow sticks at the maximum instead of wrapping to
 * a small number that would pass a limit.
 */
#pragma once
#include <cstdint>
#include <limits>

namespace gf::dork::detail {

inline constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? saturated : sum;
}

inline std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? saturated : product;
}

}  // namespace gf::dork::detail
