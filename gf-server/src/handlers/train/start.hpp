#pragma once
// POST /train/start: one training step from the start form.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <string>

namespace gf::handlers {

// 200 {"ok": true, "status": …}; 400 BAD_KIND or BAD_PARAM; 409 BUSY.
boost::asio::awaitable<http::Response> start_training(const AppState& state, std::string body);

boost::asio::awaitable<http::Response> train_start(const AppState& state, http::Request& req);

}  // namespace gf::handlers
