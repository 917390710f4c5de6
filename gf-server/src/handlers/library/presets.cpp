/*
 * Lists, saves and deletes named presets, each as one catalog call made off the coroutine's own
 * thread. Listing goes through the library's read runner, while the two writes go through the
 * general blocking runner after the form in the body has been read and checked. All three pass the
 * result through catalog_outcome, which yields either the value or a finished error reply.
 */
#include "handlers/library/presets.hpp"

#include "gf/base/white_space.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/library/catalog_task.hpp"
#include "handlers/library/stored_json.hpp"
#include "http/extract.hpp"
#include "store/library_reads.hpp"
#include "store/presets.hpp"

namespace gf::handlers {

namespace json = boost::json;

namespace {

// Shared by the three handlers; the second prefix each one passes tells which operation failed.
constexpr const char* kTaskFailed = "preset task failed: ";

http::Response ok_reply() {
    json::object reply;
    reply["ok"] = true;
    return http::json_reply(200, reply);
}

}  // namespace

boost::asio::awaitable<http::Response> presets_list(const AppState& state, http::Request&) {
    auto task = store::run_library_read([catalog = state.catalog] { return store::list_presets(*catalog); });
    auto done = co_await std::move(task);
    auto presets = catalog_outcome(std::move(done), kTaskFailed, "preset list failed: ");
    if (!presets) co_return std::move(presets.error());

    json::array list;
    for (const auto& p : *presets) {
        json::object element;
        std::optional<json::value> config = parse_stored_json(p.config_json);
        // A preset whose stored config can't be parsed is still listed, with a null config, so it
        // does not hide the others and can still be deleted by name.
        element["config"] = config ? std::move(*config) : json::value(nullptr);
        element["mode"] = p.mode;
        element["name"] = p.name;
        list.emplace_back(std::move(element));
    }
    json::object body;
    body["presets"] = std::move(list);
    co_return http::json_reply(200, body);
}

boost::asio::awaitable<http::Response> presets_save(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    const std::string* name = form_text(form, "name");
    if (!name || base::is_blank(*name)) co_return bad_request("missing preset name", "BAD_REQUEST");
    const std::string* mode = form_text(form, "mode");
    const std::string* config = form_text(form, "config");
    std::string config_text = config ? *config : "{}";
    // The parsed value is thrown away: the check uses the same parser as presets_list, so a config
    // that passes here can be read back there. What gets stored is the text itself, or {} when the
    // field is absent.
    if (!parse_stored_json(config_text)) co_return bad_request("config is not valid JSON", "BAD_REQUEST");

    // The fields are pointers into the form, so the task captures copies of the strings. An absent
    // mode is saved as vuzaviz.
    auto task = async::run_blocking([catalog = state.catalog, name = *name, mode = mode ? *mode : "vuzaviz",
                                     config_text = std::move(config_text)] {
        return store::save_preset(*catalog, name, mode, config_text);
    });
    auto done = co_await std::move(task);
    auto saved = catalog_outcome(std::move(done), kTaskFailed, "preset save failed: ");
    if (!saved) co_return std::move(saved.error());
    co_return ok_reply();
}

boost::asio::awaitable<http::Response> presets_delete(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    if (!body) co_return std::move(body.error());
    FormMap form = parse_form(*body);

    // Unlike a save, a blank name is passed on: it names no preset.
    const std::string* name = form_text(form, "name");
    if (!name) co_return bad_request("missing preset name", "BAD_REQUEST");

    auto task = async::run_blocking(
        [catalog = state.catalog, name = *name] { return store::delete_preset(*catalog, name); });
    auto done = co_await std::move(task);
    auto removed = catalog_outcome(std::move(done), kTaskFailed, "preset delete failed: ");
    // Only an error changes the reply; whatever a successful delete reports is not passed on to
    // the client.
    if (!removed) co_return std::move(removed.error());
    co_return ok_reply();
}

}  // namespace gf::handlers
