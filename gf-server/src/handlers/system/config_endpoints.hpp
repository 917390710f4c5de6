#pragma once
// GET and POST /system/config: the settings page shows and replaces
// config.env and .env. Local-only: .env holds the user's API keys.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> get_config(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> save_config(const AppState& state, http::Request& req);

}  // namespace gf::handlers
