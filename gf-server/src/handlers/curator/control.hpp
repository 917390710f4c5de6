#pragma once
// Job control and listings: POST /curate/stop, GET /curate/active, GET /curate/jobs.
// None of them reads the request beyond the state.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_stop(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> curate_active(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> curate_jobs(const AppState& state, http::Request& req);

}  // namespace gf::handlers
