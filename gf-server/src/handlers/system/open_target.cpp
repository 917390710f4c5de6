/*
 * Opens a named place of the installation on the desktop. The request carries only a name, which
 * is mapped to a path from the app state; the path must exist before it is handed to the desktop
 * opener. The body is parsed before the peer check, and nothing is looked up or opened until that
 * check has passed.
 */
#include "handlers/system/open_target.hpp"

#include "core/config_file.hpp"
#include "core/platform.hpp"
#include "gf/base/utf8.hpp"
#include "handlers/system/local_peer.hpp"
#include "http/extract.hpp"
#include "http/json_fields.hpp"

namespace gf::handlers {

std::expected<OpenReq, std::string> OpenReq::from_json(const boost::json::value& v) {
    auto obj = http::json_fields::object(v, "struct OpenReq");
    if (!obj) return std::unexpected(obj.error());
    auto what = http::json_fields::text(**obj, "what");
    if (!what) return std::unexpected(what.error());
    return OpenReq{std::move(*what)};
}

// The cache and datasets folders come straight from the state; "home" and "config" need the app
// info, and without it they give none, which the handler answers as an unknown target.
std::optional<std::filesystem::path> open_target_path(const AppState& state, const std::string& what) {
    if (what == "cache") return state.cache_dir;
    if (what == "datasets") return state.datasets_dir;
    if (!state.info) return std::nullopt;
    if (what == "home") return state.info->home;
    if (what == "config")
        return core::config_file_path(state.info->home, state.info->config_path, core::ConfigFile::settings);
    return std::nullopt;
}

boost::asio::awaitable<http::Response> open_target(const AppState& state, http::Request& req) {
    auto body = co_await http::read_json<OpenReq>(req);
    if (!body) co_return std::move(body.error());
    if (!is_local_peer(req.peer)) co_return not_local_refusal();

    auto path = open_target_path(state, body->what);
    if (!path) co_return http::text_reply(400, "unknown target");
    // The error_code overload does not throw. A status that cannot be read, say for lack of access
    // to a parent folder, is answered with 404 just like a missing path.
    std::error_code ec;
    auto st = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(st)) co_return http::text_reply(404, base::lossy_utf8(path->string()) + " does not exist");

    // The desktop opener picks the program by kind itself: a file manager for a
    // folder, the text editor for the settings file.
    auto opened = platform::open_in_desktop(path->string());
    if (!opened) co_return http::text_reply(500, "could not open: " + opened.error());
    co_return http::json_reply(200, boost::json::object{{"ok", true}});
}

}  // namespace gf::handlers
