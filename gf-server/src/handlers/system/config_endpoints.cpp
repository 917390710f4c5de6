/*
 * Answers the reading and saving of the two settings files. Both directions parse the request
 * first, then refuse peers that are not local, then work out the path from the app state and do
 * the file work on the blocking pool. The exported handlers only wrap these inner coroutines, so
 * that each reply, errors and refusals included, passes through the no-store header.
 */
#include "handlers/system/config_endpoints.hpp"

#include "core/factory_config.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/utf8.hpp"
#include "handlers/system/config_check.hpp"
#include "handlers/system/config_request.hpp"
#include "handlers/system/config_storage.hpp"
#include "handlers/system/local_peer.hpp"
#include "http/extract.hpp"

namespace gf::handlers {

namespace {

// Without app info the path is built from a default AppInfo, so the state's info pointer may be
// null.
std::filesystem::path target_path(const AppState& state, core::ConfigFile file) {
    static const AppInfo none;
    const AppInfo& info = state.info ? *state.info : none;
    return core::config_file_path(info.home, info.config_path, file);
}

std::string factory_text(core::ConfigFile file) {
    return std::string(file == core::ConfigFile::keys ? core::factory_dotenv() : core::factory_config_env());
}

std::string display(const std::filesystem::path& p) { return base::lossy_utf8(p.string()); }

http::Response error_reply(unsigned status, std::string message) {
    return http::json_reply(status, boost::json::object{{"error", std::move(message)}});
}

// The API-keys text must not stay behind in the browser's cache, and neither
// should a refusal that was answered in its place.
http::Response not_stored(http::Response r) {
    r.headers.set("Cache-Control", "no-store");
    return r;
}

// A malformed query is answered before the peer is looked at, so a remote client can get a parse
// error instead of the refusal; no file is touched in either case.
boost::asio::awaitable<http::Response> read_config(const AppState& state, http::Request& req) {
    auto query = http::read_query<ConfigQuery>(req);
    if (!query) co_return std::move(query.error());
    if (!is_local_peer(req.peer)) co_return not_local_refusal();

    auto path = target_path(state, query->file);
    std::string text;
    if (query->wants_factory_text()) {
        text = factory_text(query->file);
    } else {
        // The closure holds its own copy of the path, since it runs on another thread; the
        // coroutine still needs the path for its messages.
        auto op = async::run_blocking([path] { return read_config_text(path); });
        auto read = co_await std::move(op);
        // Two layers of failure: the outer one comes from running the job, the inner one is the
        // reader's own message. Below them an empty optional means the file is missing.
        if (!read) co_return error_reply(500, "could not read " + display(path) + ": " + read.error().message);
        if (!*read) co_return error_reply(500, "could not read " + display(path) + ": " + read->error());
        // Only a file that is not there yet starts from the factory text; one
        // that exists but cannot be shown must not be replaced unseen.
        text = **read ? std::move(***read) : factory_text(query->file);
    }
    co_return http::json_reply(200, boost::json::object{{"path", display(path)}, {"text", std::move(text)}});
}

boost::asio::awaitable<http::Response> write_config(const AppState& state, http::Request& req) {
    auto query = http::read_query<ConfigQuery>(req);
    if (!query) co_return std::move(query.error());
    auto body = co_await http::read_json<SaveConfig>(req);
    if (!body) co_return std::move(body.error());
    if (!is_local_peer(req.peer)) co_return not_local_refusal();

    // Nothing is written unless the whole text passes; the 400 carries the message for the
    // earliest bad line.
    auto checked = check_config_text(body->text);
    if (!checked) co_return error_reply(400, checked.error());

    auto path = target_path(state, query->file);
    // The text is moved into the job, so body->text must not be used after this line.
    auto op = async::run_blocking([path, text = std::move(body->text)] { return store_config_text(path, text); });
    auto stored = co_await std::move(op);
    if (!stored) co_return error_reply(500, "could not write " + display(path) + ": " + stored.error().message);
    if (!*stored) co_return error_reply(500, "could not write " + display(path) + ": " + stored->error());
    co_return http::json_reply(200, boost::json::object{{"ok", true}, {"path", display(path)}});
}

}  // namespace

boost::asio::awaitable<http::Response> get_config(const AppState& state, http::Request& req) {
    auto op = read_config(state, req);
    auto reply = co_await std::move(op);
    co_return not_stored(std::move(reply));
}

boost::asio::awaitable<http::Response> save_config(const AppState& state, http::Request& req) {
    auto op = write_config(state, req);
    auto reply = co_await std::move(op);
    co_return not_stored(std::move(reply));
}

}  // namespace gf::handlers
