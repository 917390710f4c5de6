#pragma once
// GET /label/batches?limit=N: the newest labelling actions, newest first.
#include "handlers/app_state.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace gf::handlers {

struct BatchesQuery {
    std::optional<std::uint64_t> limit;
    static std::expected<BatchesQuery, std::string> from_query(const http::QueryFields& q);
    // 25 when absent, else within 1..200.
    std::size_t effective_limit() const;
};

boost::asio::awaitable<http::Response> label_batches(const AppState& state, http::Request& req);

}  // namespace gf::handlers
