#pragma once
// POST /train/stop.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

// {"stopped": true} when a training child was present.
boost::asio::awaitable<http::Response> train_stop(const AppState& state, http::Request& req);

}  // namespace gf::handlers
