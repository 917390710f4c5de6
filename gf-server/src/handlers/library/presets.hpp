#pragma once
// Named curate-page settings kept in the catalog: GET /presets lists them,
// POST /presets/save creates or replaces one by name, POST /presets/delete
// removes one. The settings are opaque JSON to the server.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> presets_list(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> presets_save(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> presets_delete(const AppState& state, http::Request& req);

}  // namespace gf::handlers
