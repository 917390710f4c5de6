#pragma once
// POST /curate/rescore: new thresholds for a run that has scored its images;
// only the in-memory run changes, the catalog keeps what the run recorded.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_rescore(const AppState& state, http::Request& req);

}  // namespace gf::handlers
