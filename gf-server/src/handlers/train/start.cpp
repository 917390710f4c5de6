/*
 * Starts one training step from a posted form. The body is parsed, the kind looked up, the
 * arguments built and validated, the output file checked on disk, and only then is the launch
 * attempted; the first refusal ends the request before anything runs. A successful launch is
 * answered with a status snapshot taken after it.
 */
#include "handlers/train/start.hpp"

#include "gf/base/utf8.hpp"
#include "gf/async/blocking.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/train/train_args.hpp"
#include "handlers/train/train_form.hpp"
#include "handlers/on_tasks.hpp"
#include "http/extract.hpp"
#include "labels/label_store.hpp"
#include "train/launch.hpp"

namespace gf::handlers {

namespace {

std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }

}  // namespace

boost::asio::awaitable<http::Response> start_training(const AppState& state, std::string body) {
    FormMap form = parse_form(body);
    auto kind_value = form.find("kind");
    auto kind = kind_value == form.end() ? std::nullopt : train::find_train_kind(kind_value->second);
    if (!kind) co_return training::train_error("unknown training step", "BAD_KIND");

    training::TrainPaths paths;
    paths.labels = state.labels ? path_text(state.labels->path()) : std::string();
    paths.cache_dir = path_text(state.cache_dir);
    paths.home = state.train->config().home;
    paths.own_files = state.train->config().own_files;
    // The label file joins a copy of the configured list, so the shared configuration stays
    // unchanged while the disk check also covers the labels.
    if (state.labels) paths.own_files.push_back(state.labels->path());
    // Must come before step_output, which hands back the form's output name without validating it.
    auto args = training::build_train_args(form, *kind, paths);
    if (!args) co_return std::move(args.error());
    // What the script will write is looked at on disk just before it starts:
    // a link planted under that name would take the output anywhere.
    if (auto out = training::step_output(form, *kind)) {
        // The lambda borrows out and paths, which live in this coroutine's frame across the
        // co_await; neither may be moved from before the check is done. The result has two layers:
        // the outer error means the check could not run, the inner one is a finished refusal.
        auto check = async::run_blocking([&out, &paths] { return training::check_step_output(*out, paths); });
        auto checked = co_await std::move(check);
        if (!checked) co_return training::train_error("output check failed: " + checked.error().message, "INTERNAL");
        if (!*checked) co_return std::move(checked->error());
    }

    auto launch = on_tasks(state, train::launch_training(state.train, train::TrainLaunch{*kind, std::move(*args)}));
    auto started = co_await std::move(launch);
    // Each launch failure becomes a 409 with the launcher's own message.
    if (!started) co_return api_error(409, std::move(started.error().message), "BUSY");

    auto snap = train::status_snapshot(state.train);
    train::TrainStatus status = co_await std::move(snap);
    boost::json::object reply;
    reply["ok"] = true;
    reply["status"] = train::serialize_train_status(status);
    co_return http::json_reply(200, reply);
}

boost::asio::awaitable<http::Response> train_start(const AppState& state, http::Request& req) {
    auto body = co_await http::read_body(req);
    if (!body) co_return std::move(body.error());
    auto op = start_training(state, std::move(*body));
    http::Response reply = co_await std::move(op);
    co_return reply;
}

}  // namespace gf::handlers
