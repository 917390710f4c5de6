#pragma once
// GET /curate/sources: the configured sources, what each can search for, and the default.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_sources(const AppState& state, http::Request& req);

}  // namespace gf::handlers
