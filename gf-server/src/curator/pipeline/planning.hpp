#pragma once
// A tag query turned into the OR-free searches a source can run.
#include "gf/client/records.hpp"
#include "gf/dork/expr.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace gf::client {
class Source;
}

namespace gf::curator {

struct BranchPlan {
    std::vector<client::SearchQuery> branches;  // never empty
    std::vector<std::string> warnings;
    std::uint64_t dropped_branches = 0;
};

BranchPlan plan_branches(const dork::DorkExpr& query, const client::Source& source, std::uint64_t cap);

}  // namespace gf::curator
