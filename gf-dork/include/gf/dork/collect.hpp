#pragma once
#include "gf/dork/expr.hpp"

#include <string>
#include <vector>

namespace gf::dork {

// The words reachable from the root through And nodes only (terms and
// qualifiers), in query order, repeats kept; nothing under an Or or a Not.
std::vector<std::string> collect_tags(const DorkExpr& expr);

}  // namespace gf::dork
