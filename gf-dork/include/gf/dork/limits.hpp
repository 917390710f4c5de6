#pragma once
#include <cstdint>

namespace gf::dork {

// Deepest nesting of "(" and negations around one operand.
inline constexpr unsigned max_nesting = 64;
// Most search branches a query may expand to.
inline constexpr std::uint64_t max_branches = 1024;
// Most words all branches together may hold (counted before repeats are
// removed), so that a long query times a wide OR product cannot exhaust memory.
inline constexpr std::uint64_t max_expansion_words = std::uint64_t{1} << 20;

}  // namespace gf::dork
