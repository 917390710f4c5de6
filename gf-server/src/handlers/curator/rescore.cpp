/*
 * Applies new decision settings to a job and replies with the totals. The form is merged over a
 * copy of the job's current settings, the worker's scoring state is settled once, and both go to
 * curator::rescore_job, which produces the counts.
 */
#include "handlers/curator/rescore.hpp"

#include "curator/pipeline/curator.hpp"
#include "curator/pipeline/rescore.hpp"
#include "curator/worker/py_worker.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/rescore_form.hpp"
#include "http/extract.hpp"

namespace gf::handlers {

namespace json = boost::json;

boost::asio::awaitable<http::Response> curate_rescore(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    const std::string* job_id = form_text(form, "job");
    // Without a `job` field the lookup gets an empty id instead of a text.
    auto find = curator::find_job(state.curator, job_id ? std::optional<std::string>(*job_id) : std::nullopt);
    auto job = co_await std::move(find);
    if (!job) co_return no_job();

    // The block ends the read guard's life once the settings are copied, so it is not held while
    // the re-score is awaited.
    curator::DecisionSettings current;
    {
        auto op = job->settings.read();
        auto g = co_await std::move(op);
        current = *g;
    }
    curator::DecisionSettings next = read_rescore_settings(form, current);

    // Read once, so every item of the pass is judged against the same worker state.
    worker::ScoreState score_state = worker::ScoreState::scoring_off;
    // Three cases: a run without classification stays scoring_off, a classifying run with no
    // worker object counts as scored, and otherwise the worker is asked.
    if (job->params.classify) {
        score_state = worker::ScoreState::scored;
        if (state.curator->worker) {
            auto op = state.curator->worker->score_state();
            score_state = co_await std::move(op);
        }
    }

    auto pass = curator::rescore_job(job, next, score_state);
    curator::RescoreTotals totals = co_await std::move(pass);
    json::object reply;
    reply["changed"] = totals.changed;
    reply["kept"] = totals.kept;
    reply["needs_review"] = totals.needs_review;
    reply["ok"] = true;
    reply["rejected"] = totals.rejected;
    co_return http::json_reply(200, reply);
}

}  // namespace gf::handlers
