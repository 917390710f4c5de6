#include "handlers/curator/decisions.hpp"

#include "curator/pipeline/curator.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/form.hpp"
#include "http/extract.hpp"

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

}  // namespace

boost::asio::awaitable<http::Response> curate_decide(AppState state, http::Request& req) {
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
    json::object reply;
    reply["ok"] = true;
    co_return http::json_reply(200, reply);
}

boost::asio::awaitable<http::Response> curate_decide_bulk(AppState state, http::Request& req) {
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
    json::object reply;
    reply["ok"] = true;
    reply["updated"] = ids.size();
    co_return http::json_reply(200, reply);
}

}  // namespace gf::handlers
