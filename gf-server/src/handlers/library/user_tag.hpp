#pragma once
// POST /library/tag: adds or removes one user tag of an item named by its
// catalog item id or its source item id.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> library_tag(const AppState& state, http::Request& req);

}  // namespace gf::handlers
