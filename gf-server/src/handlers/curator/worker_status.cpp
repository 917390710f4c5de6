/*
 * Reports the state of the curator's worker and restarts it on request. worker_report gathers the
 * worker's own account; curate_worker runs a check of script and interpreter before it, overrides
 * the account where that check failed, and adds advice on what to set. Both handlers also answer
 * when there is no worker.
 */
#include "handlers/curator/worker_status.hpp"

#include "curator/pipeline/curator.hpp"
#include "curator/worker/py_worker.hpp"
#include "handlers/curator/probe.hpp"
#include "handlers/on_tasks.hpp"

namespace gf::handlers {

namespace json = boost::json;

// The pointer is taken by value, so the coroutine itself keeps the worker alive while it is
// suspended. Without a worker the defaults of WorkerReport are returned as they stand.
boost::asio::awaitable<WorkerReport> worker_report(std::shared_ptr<worker::PyWorker> worker) {
    WorkerReport r;
    if (!worker) co_return r;
    {
        auto op = worker->is_available();
        r.available = co_await std::move(op);
    }
    {
        auto op = worker->score_state();
        r.scoring = co_await std::move(op);
    }
    {
        auto op = worker->ready_info();
        r.provenance = co_await std::move(op);
    }
    r.last_error = worker->last_error();
    r.recent_log = worker->stderr_tail();
    co_return r;
}

namespace {

// None becomes JSON null, so the member is present in the reply either way.
json::value text_or_null(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return json::string(*s);
}

json::array text_array(const std::vector<std::string>& lines) {
    json::array a;
    for (const auto& l : lines) a.emplace_back(l);
    return a;
}

}  // namespace

// Writes into the caller's object, so a caller can add members of its own before or after; those
// of the same name are overwritten.
void put_worker_report(json::object& body, const WorkerReport& r) {
    body["available"] = r.available;
    body["last_error"] = text_or_null(r.last_error);
    body["provenance"] = r.provenance ? *r.provenance : json::value(nullptr);
    body["recent_log"] = text_array(r.recent_log);
}

boost::asio::awaitable<http::Response> curate_worker(const AppState& state, http::Request& req) {
    // The check starts a process: another site's page must not be able to
    // make the browser set one off, just as it cannot trigger a probe.
    if (auto refusal = refuse_foreign_probe(req)) co_return std::move(*refusal);
    auto worker = state.curator->worker;
    worker::WorkerCheck check;
    if (worker) {
        auto op = worker->worker_check();
        check = co_await std::move(op);
    }
    auto op = worker_report(worker);
    WorkerReport r = co_await std::move(op);

    // A worker that cannot start is down already, before any run tries it:
    // the page must not promise scores (or blame the wrong setting).
    std::optional<std::string> cause = r.last_error;
    // A failed check takes the place of the last error as the cause, but only for the advice
    // below: the reply's last_error still carries the worker's own text. When both script and
    // interpreter fail, the script is named.
    if (worker && !check.script_ok)
        cause = "worker script not found: " + check.script;
    else if (worker && !check.python_ok)
        cause = "could not start `" + check.python + "`";
    if (worker && !(check.script_ok && check.python_ok)) {
        r.available = false;
        r.scoring = worker::ScoreState::worker_down;
    }
    std::optional<std::string_view> setting;
    std::optional<std::string> hint;
    // Advice is given only while the worker is unavailable; an old error of a worker that is up
    // again leaves both members null.
    if (cause && !r.available) {
        setting = worker::worker_fix_setting(*cause);
        hint = worker::worker_fix_hint(*cause);
    }

    json::object body;
    put_worker_report(body, r);
    body["hint"] = hint ? json::value(json::string(*hint)) : json::value(nullptr);
    body["setting"] = setting ? json::value(json::string(*setting)) : json::value(nullptr);
    // Without a worker no check ran, and these members show the default values of WorkerCheck.
    body["python"] = check.python;
    body["python_ok"] = check.python_ok;
    body["ready"] = check.python_ok && check.script_ok;
    body["scoring"] = std::string(worker::scoring_text(r.scoring));
    body["script"] = check.script;
    body["script_ok"] = check.script_ok;
    co_return http::json_reply(200, body);
}

boost::asio::awaitable<http::Response> curate_worker_restart(const AppState& state, http::Request&) {
    // The next use (a run's warm-up or a classification) starts it afresh.
    if (auto worker = state.curator->worker) {
        // The restart is awaited before the reply is built; with no worker to restart, the answer
        // is the same.
        auto op = on_tasks(state, worker->restart());
        co_await std::move(op);
    }
    json::object body;
    body["ok"] = true;
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
