#pragma once
#include "gf/dork/expr.hpp"

#include <cstdint>

namespace gf::dork {

// How many OR-free branches the tree expands to, saturating at UINT64_MAX.
// A Not counts 1 whatever it holds. Allocates nothing.
std::uint64_t branch_count(const DorkExpr& expr);

// An upper bound of the words all branches together hold (repeats inside a
// branch counted), saturating at UINT64_MAX. Allocates nothing.
std::uint64_t expansion_word_bound(const DorkExpr& expr);

}  // namespace gf::dork
