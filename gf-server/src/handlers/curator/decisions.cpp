#include "handlers/curator/decisions.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/form.hpp"
#include "http/extract.hpp"
#include "store/decision_writes.hpp"
#include "gf/log/log.hpp"

#include <chrono>

namespace gf::handlers {

namespace json = boost::json;

std::vector<std::string> split_ids(std::string_view ids) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = ids.find(',', start);
        auto end = comma == std::string_view::npos ? ids.size() : comma;
        if (end > start) out.emplace_back(ids.substr(start, end - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

namespace {

std::optional<std::string> job_field(const FormMap& form) {
    const std::string* v = form_text(form, "job");
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A running job's ticker tells its pages the counters; a finished job has no
// ticker left, so the decisions that moved them tell the pages instead.
boost::asio::awaitable<void> announce_if_finished(curator::CuratorJob& job) {
    curator::RunStats copy;
    {
        auto op = job.stats.read();
        auto st = co_await std::move(op);
        copy = *st;
    }
    if (copy.finished) job.send(curator::StatusEvent{copy});
}

// Longest wait for another program's lock on the catalog: the user clicked
// and waits for the page to say what became of it.
constexpr auto decision_lock_wait = std::chrono::seconds(2);

// The decisions also go into the catalog, so the library, later runs and a
// restart keep them. The run's own memory already holds them; a catalog that
// refuses the write (or stays locked) is the user's to hear about, on the
// page and on the console.
boost::asio::awaitable<std::optional<http::Response>> save_decisions(const AppState& state,
                                                                     const curator::CuratorJob& job,
                                                                     std::vector<std::string> ids, bool keep) {
    if (!state.catalog) co_return std::nullopt;
    std::vector<store::ManualDecision> rows;
    rows.reserve(ids.size());
    for (const auto& id : ids) rows.push_back({id, keep});
    const auto until = std::chrono::steady_clock::now() + decision_lock_wait;
    store::WriteCancel give_up = [until] { return std::chrono::steady_clock::now() >= until; };
    auto op = store::pool::record_manual_decisions(state.catalog, job.id, std::move(rows), std::move(give_up));
    auto written = co_await std::move(op);
    if (written && *written) co_return std::nullopt;
    const std::string why = written ? written->error().message : written.error().message;
    log::warn("Gleanfold::handlers::curator", "manual decision not saved in the catalog",
              {log::display("items", std::to_string(ids.size())), log::display("error", why)});
    co_return api_error(500, "the decision applies to this run, but the catalog could not save it: " + why,
                        "CATALOG_WRITE");
}

}  // namespace

boost::asio::awaitable<http::Response> curate_decide(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    const std::string* id = form_text(form, "id");
    if (!id) co_return bad_request("missing `id`", "ID_MISSING");
    bool keep = form_bool(form, "keep");
    auto find = curator::find_job(state.curator, job_field(form));
    auto job = co_await std::move(find);
    if (!job) co_return no_job();

    auto apply = curator::apply_decision(job, *id, keep);
    co_await std::move(apply);
    auto announce = announce_if_finished(*job);
    co_await std::move(announce);
    std::vector<std::string> one{*id};
    auto save = save_decisions(state, *job, std::move(one), keep);
    if (auto refused = co_await std::move(save)) co_return std::move(*refused);
    json::object reply;
    reply["ok"] = true;
    co_return http::json_reply(200, reply);
}

boost::asio::awaitable<http::Response> curate_decide_bulk(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    bool keep = form_bool(form, "keep");
    const std::string* raw = form_text(form, "ids");
    std::vector<std::string> ids = raw ? split_ids(*raw) : std::vector<std::string>{};
    if (ids.empty()) co_return bad_request("missing `ids`", "IDS_MISSING");
    auto find = curator::find_job(state.curator, job_field(form));
    auto job = co_await std::move(find);
    if (!job) co_return no_job();

    // One after another, each taking its locks anew, so the run keeps going in between.
    for (const std::string& id : ids) {
        auto apply = curator::apply_decision(job, id, keep);
        co_await std::move(apply);
    }
    auto announce = announce_if_finished(*job);
    co_await std::move(announce);
    auto save = save_decisions(state, *job, ids, keep);
    if (auto refused = co_await std::move(save)) co_return std::move(*refused);
    json::object reply;
    reply["ok"] = true;
    reply["updated"] = ids.size();
    co_return http::json_reply(200, reply);
}

}  // namespace gf::handlers
