/*
 * Sets or removes one user tag on one catalog item. The form is read from the body, the item is
 * resolved from it, the tag is checked, and only then does a blocking task write to the catalog.
 * The item is resolved first, so a request lacking both item and tag is told about the item.
 */
#include "handlers/library/user_tag.hpp"

#include "gf/base/white_space.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/library/catalog_task.hpp"
#include "http/extract.hpp"
#include "store/pool.hpp"
#include "store/user_tags.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace gf::handlers {

namespace {

constexpr const char* kUnknownItem = "missing or unknown item_id / source_id";

// None means absent or not a 64-bit signed number. Either way resolve_item goes on to source_id,
// so item_id=abc with a known source_id still finds its item.
std::optional<std::int64_t> item_id_field(const FormMap& form) {
    const std::string* raw = form_text(form, "item_id");
    if (!raw) return std::nullopt;
    auto id = http::parse_signed(*raw, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max());
    return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

// The item id, from the form itself or from the catalog by source item id.
boost::asio::awaitable<std::optional<std::int64_t>> resolve_item(const AppState& state, const FormMap& form) {
    // A numeric id wins over source_id and is returned as it is, with no catalog lookup here.
    if (auto id = item_id_field(form)) co_return id;
    const std::string* source_id = form_text(form, "source_id");
    if (!source_id) co_return std::nullopt;
    auto lookup = store::pool::item_by_source_id(state.catalog, *source_id);
    auto row = co_await std::move(lookup);
    if (!row || !*row) co_return std::nullopt;
    co_return (**row).item_id;
}

}  // namespace

boost::asio::awaitable<http::Response> library_tag(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    // resolve_item keeps references to state and form while it is suspended. The form is a local
    // of this coroutine, so it must be awaited before this frame ends.
    auto resolve = resolve_item(state, form);
    std::optional<std::int64_t> item_id = co_await std::move(resolve);
    if (!item_id) co_return bad_request(kUnknownItem, "BAD_REQUEST");
    const std::string* tag = form_text(form, "tag");
    if (!tag || base::is_blank(*tag)) co_return bad_request("missing tag", "BAD_REQUEST");
    bool remove = form_bool(form, "remove");

    auto task = async::run_blocking([catalog = state.catalog, id = *item_id, tag = *tag, remove] {
        return store::set_user_tag(*catalog, id, tag, remove);
    });
    auto done = co_await std::move(task);
    auto changed = catalog_outcome(std::move(done), "tag task failed: ", "tag write failed: ");
    if (!changed) co_return std::move(changed.error());
    boost::json::object reply;
    reply["ok"] = true;
    co_return http::json_reply(200, reply);
}

}  // namespace gf::handlers
