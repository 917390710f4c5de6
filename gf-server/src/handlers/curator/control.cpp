/*
 * Answers the stop, active and jobs requests from the curator state, with status 200 even when no
 * run is found. Shared run data is copied out under its read guard and the reply is built from the
 * copies, so no guard is held while the JSON is put together.
 */
#include "handlers/curator/control.hpp"

#include "core/json_text.hpp"
#include "curator/pipeline/curator.hpp"

namespace gf::handlers {

namespace json = boost::json;

boost::asio::awaitable<http::Response> curate_stop(const AppState& state, http::Request&) {
    auto find = curator::current_job(state.curator);
    auto job = co_await std::move(find);
    json::object body;
    if (job) {
        // Nothing is awaited after the cancel, so the reply names the run that was told to stop,
        // not one known to have ended.
        job->cancel();
        body["stopped"] = job->id;
    } else {
        body["stopped"] = nullptr;
    }
    co_return http::json_reply(200, body);
}

boost::asio::awaitable<http::Response> curate_active(const AppState& state, http::Request&) {
    auto find = curator::current_job(state.curator);
    auto job = co_await std::move(find);
    json::object body;
    if (!job) {
        body["active"] = false;
        co_return http::json_reply(200, body);
    }
    // Each guard lives only to the end of its block, so the two are never held together; settings
    // and counters may therefore stem from slightly different moments.
    curator::DecisionSettings settings;
    {
        auto op = job->settings.read();
        auto g = co_await std::move(op);
        settings = *g;
    }
    curator::RunStats stats;
    {
        auto op = job->stats.read();
        auto g = co_await std::move(op);
        stats = *g;
    }
    json::object config;
    config["allow_nsfw"] = settings.allow_nsfw;
    // A run that does not score records its items unscored (no stage past
    // the download, no perceptual hash for the duplicate filter).
    config["classify"] = job->params.classify;
    config["max_items"] = job->params.max_items;
    config["max_pages"] = job->params.max_pages;
    config["min_aesthetic"] = core::json_f32_widened(settings.min_aesthetic);
    config["vuzaviz_threshold"] = core::json_f32_widened(settings.vuzaviz_threshold);
    config["probe_weight"] = core::json_f32_widened(settings.probe_weight);
    config["region_weight"] = core::json_f32_widened(settings.region_weight);
    config["review_band"] = core::json_f32_widened(settings.review_band);
    // This says only that a current run was found; whether it is done is told by "finished", taken
    // from the counters.
    body["active"] = true;
    body["config"] = std::move(config);
    body["dork"] = job->dork;
    body["finished"] = stats.finished;
    body["id"] = job->id;
    body["stats"] = curator::run_stats_to_value(stats);
    co_return http::json_reply(200, body);
}

boost::asio::awaitable<http::Response> curate_jobs(const AppState& state, http::Request&) {
    auto list = curator::list_jobs(state.curator);
    auto summaries = co_await std::move(list);
    json::array jobs;
    for (const auto& s : summaries) jobs.push_back(curator::job_summary_value(s));
    json::object body;
    body["jobs"] = std::move(jobs);
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
