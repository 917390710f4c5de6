#pragma once
// GET /label/datasets: {"datasets": [...]}, the dataset folders newest first
// and the cache pseudo dataset last.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> label_datasets(const AppState& state, http::Request& req);

}  // namespace gf::handlers
