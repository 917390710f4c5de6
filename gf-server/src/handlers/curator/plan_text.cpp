/*
 * Planning and wording helpers used by both the preview and the start, so that the two show the
 * same branches for the same query.
 */
#include "handlers/curator/plan_text.hpp"

#include "gf/client/settings.hpp"
#include "gf/client/source.hpp"

#include <algorithm>

namespace gf::handlers {

curator::BranchPlan plan_query(const dork::DorkExpr& query, const client::Source& source) {
    // Both callers get the branch limit from here; passing another one elsewhere would let the
    // preview and the run disagree on dropped branches.
    return curator::plan_branches(query, source, client::max_or_branches());
}

boost::json::array branch_descriptions(const curator::BranchPlan& plan) {
    boost::json::array out;
    for (const auto& q : plan.branches) out.emplace_back(client::describe_query(q));
    return out;
}

std::vector<std::string> unknown_source_messages(const curator::BranchPlan& plan,
                                                 const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& q : plan.branches) {
        // A branch that names no source is fine; two branches naming the same unknown source give
        // two messages.
        if (!q.source || std::find(names.begin(), names.end(), *q.source) != names.end()) continue;
        std::string joined;
        for (const auto& n : names) {
            if (!joined.empty()) joined += ", ";
            joined += n;
        }
        out.push_back("unknown source `" + *q.source + "` \u2014 available: " + joined);
    }
    return out;
}

boost::json::array text_array(const std::vector<std::string>& texts) {
    boost::json::array out;
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

}  // namespace gf::handlers
