#pragma once
// GET /library/items: one page of the catalog's cached items, newest first,
// narrowed by the listing filters, each with links to its cached and its
// full-resolution image.
#include "handlers/app_state.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/library.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gf::handlers {

struct LibraryItemsQuery {
    store::LibraryQuery filter;  // limit and offset already effective
    static std::expected<LibraryItemsQuery, std::string> from_query(const http::QueryFields& q);
};

// 120 when absent, else within 1..500.
std::int64_t effective_page_size(std::optional<std::int64_t> limit);
// 0 when absent or not above 0.
std::int64_t effective_offset(std::optional<std::int64_t> offset);

// One listed item written straight onto a reply's text, as the JSON writer
// writes its object; stored metadata is parsed into `storage`.
void append_library_item(std::string& out, const store::LibraryRow& row, const boost::json::storage_ptr& storage = {});

boost::asio::awaitable<http::Response> library_items(const AppState& state, http::Request& req);

}  // namespace gf::handlers
