#pragma once
// GET /library/stats: the catalog's six counts.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> library_stats(const AppState& state, http::Request& req);

}  // namespace gf::handlers
