#pragma once
// GET /full?id=…: the full-resolution image of one catalog item. Served from
// the cache's "full" folder, or fetched once from the item's source (through
// the address the source derives from the catalog's own metadata, never one
// taken from the request) and stored there; when that fails, the cached copy,
// marked not to be kept by the browser.
#include "handlers/app_state.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace gf::handlers {

struct FullQuery {
    std::string id;  // source item id
    static std::expected<FullQuery, std::string> from_query(const http::QueryFields& q);
};

// A request another site could have made is refused with 403 before
// anything is read, since an uncached item sends the server to the source.
boost::asio::awaitable<http::Response> full_image(const AppState& state, http::Request& req);

}  // namespace gf::handlers
