#pragma once
// What the preview and the start show of a query plan.
#include "curator/pipeline/planning.hpp"

#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <vector>

namespace gf::client {
class Source;
}

namespace gf::handlers {

// The plan of a parsed query against the shared source, under MAX_OR_BRANCHES.
curator::BranchPlan plan_query(const dork::DorkExpr& query, const client::Source& source);

// describe_query of each planned query, in plan order.
boost::json::array branch_descriptions(const curator::BranchPlan& plan);

// "unknown source `{}` — available: {}" for every planned source that names none of `names`.
std::vector<std::string> unknown_source_messages(const curator::BranchPlan& plan,
                                                 const std::vector<std::string>& names);

boost::json::array text_array(const std::vector<std::string>& texts);

}  // namespace gf::handlers
