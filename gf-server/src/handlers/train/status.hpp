#pragma once
// GET /train/status: labels, test split, catalog counts, the training step
// and the worker's loaded model in one reply.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

// Always 200; parts that cannot be read are zeros or null.
boost::asio::awaitable<http::Response> train_status(const AppState& state, http::Request& req);

}  // namespace gf::handlers
