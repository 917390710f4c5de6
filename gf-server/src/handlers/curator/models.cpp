/*
 * Lists the model files together with the worker's state, and switches the worker to a chosen
 * model. Disk work runs through run_blocking, so the coroutine only waits for it. A switch checks
 * the choice first, then hands it to the worker and warms the worker up; what the warm-up returns
 * decides between a 200 and a 502 reply.
 */
#include "handlers/curator/models.hpp"

#include "core/paths.hpp"
#include "curator/pipeline/curator.hpp"
#include "curator/worker/py_worker.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/curator/models_listing.hpp"
#include "handlers/curator/worker_status.hpp"
#include "handlers/on_tasks.hpp"
#include "http/extract.hpp"

#include <algorithm>

namespace gf::handlers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Message and code of a bad_request reply, kept as plain data because the check runs in a blocking
// task and the handler builds the reply afterwards.
struct Refusal {
    std::string message;
    std::string code;
};

// The chosen file must be one of the listed candidates, so a form value can
// never point the worker at a file elsewhere on the disk.
std::expected<std::string, Refusal> check_model_choice(const std::string& chosen) {
    fs::path resolved = core::resolve_path(chosen);
    std::string text = base::lossy_utf8(resolved.native());
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is refused like a
    // missing file.
    if (!fs::is_regular_file(resolved, ec)) return std::unexpected(Refusal{"no such model file: " + text, "NO_MODEL"});
    // Both sides are compared in canonical form, so another spelling of a listed file, say through
    // a symlink or "..", still matches.
    fs::path canonical = canonical_or_self(resolved);
    auto candidates = list_model_files();
    bool listed = std::any_of(candidates.begin(), candidates.end(),
                              [&](const fs::path& c) { return canonical_or_self(c) == canonical; });
    if (!listed)
        return std::unexpected(Refusal{"model files must live in the app folder or its models/ folder", "BAD_MODEL"});
    // Being listed is not enough: the file must also read as a probe file and have a "clip_id"
    // key, or the worker is never given it.
    auto probe = read_probe_file(resolved);
    if (!probe || !probe->top.contains("clip_id"))
        return std::unexpected(Refusal{text + " is not a probe file (needs `coef` + `clip_id`)", "BAD_MODEL"});
    return text;
}

}  // namespace

boost::asio::awaitable<http::Response> curate_models(const AppState& state, http::Request&) {
    auto task = async::run_blocking([] { return collect_models(); });
    auto collected = co_await std::move(task);
    std::vector<json::object> models;
    // If the listing task fails, the reply is still a 200, with an empty list beside the worker's
    // state.
    if (collected) models = std::move(*collected);
    sort_newest_first(models);

    auto worker = state.curator->worker;
    std::optional<std::string> active;
    if (worker) {
        auto op = worker->probe_override();
        active = co_await std::move(op);
    }
    auto op = worker_report(worker);
    WorkerReport r = co_await std::move(op);

    json::object body;
    body["active_path"] = active ? json::value(json::string(*active)) : json::value(nullptr);
    json::array list;
    for (auto& m : models) list.emplace_back(std::move(m));
    body["models"] = std::move(list);
    put_worker_report(body, r);
    co_return http::json_reply(200, body);
}

boost::asio::awaitable<http::Response> curate_model(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    std::optional<std::string> chosen;
    if (const std::string* raw = form_text(form, "path")) {
        std::string trimmed(base::trim_white_space(*raw));
        // Paths copied from a Windows listing name folders with "\": the
        // same folders here, and still only a listed candidate passes.
        std::replace(trimmed.begin(), trimmed.end(), '\\', '/');
        // A blank path counts as no choice: the checks are skipped, the worker is handed an empty
        // override, and "active_path" in the reply is null.
        if (!trimmed.empty()) chosen = std::move(trimmed);
    }
    if (chosen) {
        // The lambda holds its own copy of the text, so the task does not depend on this
        // coroutine's variable.
        auto task = async::run_blocking([c = *chosen] { return check_model_choice(c); });
        auto checked = co_await std::move(task);
        // Two layers of failure: the outer one means the task itself broke and is an internal
        // error, the inner one is the check's refusal and the client's to correct.
        if (!checked) co_return internal_error("model check task failed: " + checked.error().message);
        if (!*checked) co_return bad_request(checked->error().message, checked->error().code);
        // From here on the resolved path replaces the text that was sent, both for the worker and
        // in the reply.
        chosen = std::move(**checked);
    }

    // Stays empty when there is no worker or the warm-up yields nothing; both end in the 502
    // below.
    std::optional<json::value> payload;
    if (auto worker = state.curator->worker) {
        // Also restarts the worker, which empties the interpreter check cache.
        auto set = on_tasks(state, worker->set_probe_override(chosen));
        // Awaited before the warm-up starts, so that the payload describes the worker under the
        // new choice.
        co_await std::move(set);
        auto warm = on_tasks(state, worker->warm_up());
        payload = co_await std::move(warm);
    }

    json::object reply;
    reply["active_path"] = chosen ? json::value(json::string(*chosen)) : json::value(nullptr);
    if (payload) {
        reply["error"] = nullptr;
        reply["ok"] = true;
        reply["provenance"] = std::move(*payload);
        co_return http::json_reply(200, reply);
    }
    // The choice is not rolled back on failure: "active_path" still names the model just set, next
    // to the error.
    reply["error"] = "worker failed to start with that model — check the server log";
    reply["ok"] = false;
    reply["provenance"] = nullptr;
    co_return http::json_reply(502, reply);
}

}  // namespace gf::handlers
