#pragma once
// POST /system/restart and POST /system/quit: both end this process through
// the graceful shutdown; a restart first starts a fresh copy that takes the
// port over once this one has let it go.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> restart_app(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> quit_app(const AppState& state, http::Request& req);

}  // namespace gf::handlers
