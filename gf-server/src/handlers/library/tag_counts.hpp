#pragma once
// GET /library/tags: the most used tags, of one kind or of all kinds, with
// how many items carry each.
#include "handlers/app_state.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gf::handlers {

struct TagCountQuery {
    std::optional<std::string> kind;  // as sent: not trimmed, not lower-cased
    std::optional<std::int64_t> limit;
    static std::expected<TagCountQuery, std::string> from_query(const http::QueryFields& q);
};

// 80 when absent, else within 1..500.
std::int64_t effective_tag_limit(std::optional<std::int64_t> limit);

boost::asio::awaitable<http::Response> library_tags(const AppState& state, http::Request& req);

}  // namespace gf::handlers
