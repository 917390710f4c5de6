/*
 * Fills the settings template with facts from the app state and returns it as HTML. Being local is
 * decided once in the handler and passed down as a flag, so rendering needs no request.
 */
#include "handlers/system/settings_page.hpp"

#include "core/config_file.hpp"
#include "gf/base/utf8.hpp"
#include "handlers/system/local_peer.hpp"
#include "pages/render.hpp"


namespace gf::handlers {

namespace {

// Paths are shown as UTF-8 text; the renderer escapes every inserted value.
std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.string()); }

// Puts the separator before each name once there is text, so {"a", "b"} gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> render_settings_page(const AppState& state, bool local) {
    // Stands in when the state has no app info, so the page still renders with default values.
    static const AppInfo none;
    const AppInfo& info = state.info ? *state.info : none;
    pages::Data data;
    data.set("version", info.version);
    data.set("home", path_text(info.home));
    data.set("config_file", path_text(core::config_file_path(info.home, info.config_path, core::ConfigFile::settings)));
    data.set("bind_addr", info.bind_addr);
    data.set("source_names", joined(info.source_names));
    data.set("default_source", state.default_source);
    data.set("python", info.python);
    data.set("python_from", info.python_from);
    data.set("local", local);
    return pages::try_render_page("settings", "Settings - Gleanfold", data);
}

// A remote peer is not refused here; it gets the page with the local flag off.
boost::asio::awaitable<http::Response> settings_page(const AppState& state, http::Request& req) {
    auto html = render_settings_page(state, is_local_peer(req.peer));
    if (!html) co_return http::text_reply(500, "template error: " + html.error());
    co_return http::html_reply(std::move(*html));
}

}  // namespace gf::handlers
