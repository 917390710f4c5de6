#pragma once
// GET /curate/parse?dork=…: the plan of a tag query, shown while the user types.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <optional>
#include <string>

namespace gf::handlers {

http::Response query_preview(const AppState& state, const std::optional<std::string>& raw_query);

boost::asio::awaitable<http::Response> curate_parse(const AppState& state, http::Request& req);

}  // namespace gf::handlers
