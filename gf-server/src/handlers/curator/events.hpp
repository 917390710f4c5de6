#pragma once
// GET /curate/events?job=…: a run followed live over server-sent events.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_events(const AppState& state, http::Request& req);

}  // namespace gf::handlers
