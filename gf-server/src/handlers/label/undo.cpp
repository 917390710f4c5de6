/*
 * Takes a batch id from the request body, reverts that batch on the blocking pool and maps each
 * outcome to a reply. The result is nested and must be unwrapped from the outside in: whether the
 * task ran, whether the revert failed, and whether the batch exists at all.
 */
#include "handlers/label/undo.hpp"

#include "gf/async/blocking.hpp"
#include "gf/base/white_space.hpp"
#include "handlers/label/label_reply.hpp"
#include "http/extract.hpp"
#include "http/json_fields.hpp"
#include "labels/label_actions.hpp"

namespace gf::handlers {

namespace json = boost::json;
namespace jf = http::json_fields;

std::expected<UndoForm, std::string> UndoForm::from_json(const json::value& v) {
    auto o = jf::object(v, "struct UndoForm");
    if (!o) return std::unexpected(o.error());
    auto batch = jf::text(**o, "batch");
    if (!batch) return std::unexpected(batch.error());
    return UndoForm{std::move(*batch)};
}

boost::asio::awaitable<http::Response> label_undo(const AppState& state, http::Request& req) {
    auto read = http::read_json<UndoForm>(req);
    auto form = co_await std::move(read);
    if (!form) co_return std::move(form.error());
    // Blank text is refused before any task starts; other text goes on untrimmed.
    if (base::is_blank(form->batch)) co_return label_bad_request("BAD_BATCH", "batch is required");

    // The task owns the batch text, so `form->batch` must not be read after this; the reply takes
    // the id from the outcome instead.
    auto task = async::run_blocking([store = state.labels, batch = std::move(form->batch)] {
        return labels::revert_batch(*store, batch);
    });
    auto reverted = co_await std::move(task);
    if (!reverted) co_return label_server_error("JOIN", "undo task failed: " + reverted.error().message);
    if (!*reverted) {
        const labels::LabelError& e = reverted->error();
        // Only an io failure is reported as WRITE_FAILED; every other kind shares the JOIN code
        // with a task that did not finish.
        if (e.kind == labels::LabelErrorKind::io)
            co_return label_server_error("WRITE_FAILED", "undo failed: " + e.message);
        co_return label_server_error("JOIN", "undo task failed: " + e.message);
    }
    const auto& outcome = **reverted;
    if (!outcome) co_return label_error_reply(404, "NO_BATCH", "no such batch");
    json::object body;
    body["batch"] = outcome->batch;
    body["ok"] = true;
    body["restored"] = outcome->restored;
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
