/*
 * Turns a submitted form into a running job. The query is parsed and planned and its source names
 * checked, then a job is built, installed in the shared curator state and handed to start_run. The
 * reply describes the plan and gives the job's id, not any results, because the run goes on after
 * the response.
 */
#include "handlers/curator/start.hpp"

#include "curator/pipeline/curator.hpp"
#include "curator/pipeline/run.hpp"
#include "gf/client/multi.hpp"
#include "gf/dork/parse.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/curator/install_job.hpp"
#include "handlers/curator/plan_text.hpp"
#include "handlers/curator/start_params.hpp"
#include "handlers/on_tasks.hpp"
#include "http/extract.hpp"

namespace gf::handlers {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<http::Response> start_curate_run(const AppState& state, std::string raw) {
    FormMap form = parse_form(raw);
    const std::string* dork_text = form_text(form, "dork");
    if (!dork_text) co_return bad_request("missing `dork`", "DORK_MISSING");
    auto parsed = dork::parse_dork(*dork_text);
    if (!parsed) co_return bad_request("dork parse error: " + parsed.error().message(), "DORK_PARSE");

    curator::BranchPlan plan = plan_query(*parsed, *state.sources);
    auto unknown = unknown_source_messages(plan, state.sources->source_names());
    // Only the first message is returned, even when several branches name unknown sources.
    if (!unknown.empty()) co_return bad_request(std::move(unknown.front()), "SOURCE_UNKNOWN");

    curator::CurateParams params = read_curate_params(form);
    // Moves the expression out of `parsed`, so planning has to come before this line.
    params.dork = std::move(*parsed);
    auto job = std::make_shared<curator::CuratorJob>(curator::new_job_id(), *dork_text, std::move(params));

    auto install = install_job(state.curator, job);
    // Installation is awaited before the run starts, so the job is already in the curator state
    // when its work begins.
    co_await std::move(install);

    // The run holds its own share of the job; nobody waits for it.
    curator::RunContext ctx = curator::make_run_context(state.cache_dir, job, state.sources, state.curator->worker,
                                                        state.catalog);
    asio::any_io_executor exec = state.tasks;
    // When no task executor is set, the run shares the one this request is running on.
    if (!exec) exec = co_await asio::this_coro::executor;
    curator::start_run(exec, std::move(ctx));

    json::object body;
    body["branches"] = branch_descriptions(plan);
    body["dropped_branches"] = plan.dropped_branches;
    body["id"] = job->id;
    // Unknown sources need no mention here as they were refused above; the preview adds them to
    // its warnings.
    body["warnings"] = text_array(plan.warnings);
    co_return http::json_reply(200, body);
}

asio::awaitable<http::Response> curate_start(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    auto run = start_curate_run(state, std::move(*body));
    co_return co_await std::move(run);
}

}  // namespace gf::handlers
