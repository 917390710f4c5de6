#pragma once
// GET /train: the training page (a constant document; its script does the work).
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

namespace gf::handlers {

boost::asio::awaitable<http::Response> train_page(http::Request& req);

}  // namespace gf::handlers
