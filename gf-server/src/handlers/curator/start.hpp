#pragma once
// POST /curate/start: read the run settings, plan the query, replace the
// active run with a new one and start it detached. Every refusal comes before
// anything is cancelled.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <string>

namespace gf::handlers {

boost::asio::awaitable<http::Response> start_curate_run(const AppState& state, std::string body);

boost::asio::awaitable<http::Response> curate_start(const AppState& state, http::Request& req);

}  // namespace gf::handlers
