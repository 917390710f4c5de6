#pragma once
// Manual keep/reject: POST /curate/decide (one id) and POST /curate/decide_bulk
// (ids joined by ","). Only the in-memory run changes; its subscribers hear
// one decision event per id, and once the run has finished one status event
// per request with the counters the decisions left.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace gf::handlers {

// Pieces untrimmed, empty ones dropped, repeats kept in order.
std::vector<std::string> split_ids(std::string_view ids);

boost::asio::awaitable<http::Response> curate_decide(const AppState& state, http::Request& req);
boost::asio::awaitable<http::Response> curate_decide_bulk(const AppState& state, http::Request& req);

}  // namespace gf::handlers
