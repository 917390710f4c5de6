#include "handlers/system/health.hpp"

#include "core/json_text.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> health(const AppState& state, http::Request&) {
    // Written as text, its keys already in order: the probe is asked for
    // often, and a JSON object built and sorted for two fields cost more
    // than the rest of the exchange.
    static const AppInfo defaults;
    const std::string& version = state.info ? state.info->version : defaults.version;
    std::string body;
    body.reserve(32 + version.size());
    body += R"({"ok":true,"version":)";
    core::append_json_string(body, version);
    body += '}';
    co_return http::json_text_reply(200, std::move(body));
}

}  // namespace gf::handlers
