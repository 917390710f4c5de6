#pragma once
// GET / and GET /filter: the curate screen, as the plain multi-source scraper
// ("general") or with automatic scoring (any other mode, "vuzaviz").
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <string>
#include <string_view>

namespace gf::handlers {

// The whole document; "Template error: …" when the template fails.
std::string render_curate_page(std::string_view mode);

boost::asio::awaitable<http::Response> curate_page(http::Request& req);
boost::asio::awaitable<http::Response> filter_page(http::Request& req);

}  // namespace gf::handlers
