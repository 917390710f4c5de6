#pragma once
// GET /curate/models (the model files to choose from, newest first, with the
// worker's state) and POST /curate/model (switch the worker to one of them,
// or back to the configured default, and report whether it came up).
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_models(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> curate_model(const AppState& state, http::Request& req);

}  // namespace gf::handlers
