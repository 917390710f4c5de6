#pragma once
#include "gf/dork/expr.hpp"

#include <string>
#include <vector>

namespace gf::dork {

// An OR-free search branch: words in query order, each at most once; negated
// parts never appear.
using Branch = std::vector<std::string>;

// Branches in fixed order: an Or's children one after another, an And's first
// child varying slowest. Yields exactly branch_count(expr) branches. Meant for
// trees parse_dork accepted; those are bounded in branches and words.
std::vector<Branch> expand_branches(const DorkExpr& expr);

}  // namespace gf::dork
