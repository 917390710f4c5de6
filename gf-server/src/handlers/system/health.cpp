#include "handlers/system/health.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> health(const AppState& state, http::Request&) {
    boost::json::object body;
    body["ok"] = true;
    body["version"] = state.info ? state.info->version : AppInfo{}.version;
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
