/*
 * Answers a tag query with its plan and starts nothing. The text goes from the raw query string
 * through the parser and the planner, and the plan is then flattened into JSON. Missing or empty
 * text ends with 422 and unparsable text with 400, both before any planning.
 */
#include "handlers/curator/parse.hpp"

#include "gf/client/multi.hpp"
#include "gf/dork/collect.hpp"
#include "gf/dork/parse.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/curator/plan_text.hpp"

#include <algorithm>

namespace gf::handlers {

namespace json = boost::json;

namespace {

http::Response preview_error(unsigned status, std::string message, const char* code) {
    json::object body;
    body["code"] = code;
    body["error"] = std::move(message);
    body["ok"] = false;
    return http::json_reply(status, body);
}

}  // namespace

http::Response query_preview(const AppState& state, const std::optional<std::string>& raw_query) {
    auto text = query_value(raw_query, "dork");
    if (!text || text->empty()) return preview_error(422, "missing `dork` param", "DORK_MISSING");
    auto parsed = dork::parse_dork(*text);
    if (!parsed) return preview_error(400, parsed.error().message(), "DORK_PARSE");

    curator::BranchPlan plan = plan_query(*parsed, *state.sources);
    std::vector<std::string> warnings = plan.warnings;
    // A source name that matches nothing is only a warning here and the reply stays 200, whereas
    // start_curate_run refuses the same query.
    for (auto& w : unknown_source_messages(plan, state.sources->source_names())) warnings.push_back(std::move(w));

    std::vector<std::string> pushable = dork::collect_tags(*parsed);
    // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(pushable.begin(), pushable.end());
    pushable.erase(std::unique(pushable.begin(), pushable.end()), pushable.end());

    json::object body;
    body["branch_count"] = plan.branches.size();
    body["branches"] = branch_descriptions(plan);
    body["dropped_branches"] = plan.dropped_branches;
    body["ok"] = true;
    body["pushable_tags"] = text_array(pushable);
    body["warnings"] = text_array(warnings);
    return http::json_reply(200, body);
}

boost::asio::awaitable<http::Response> curate_parse(const AppState& state, http::Request& req) {
    co_return query_preview(state, req.query);
}

}  // namespace gf::handlers
