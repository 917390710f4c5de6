#pragma once
// GET /api/health: the server is up, and which version it runs.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> health(const AppState& state, http::Request& req);

}  // namespace gf::handlers
