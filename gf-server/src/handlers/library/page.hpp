#pragma once
// GET /library: the library page (a constant document; its script loads
// everything from the library API). GET /m: a short address for it.
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> library_view(http::Request& req);
// 308 to /library.
boost::asio::awaitable<http::Response> library_short_redirect(http::Request& req);

}  // namespace gf::handlers
