#pragma once
// GET /label/scored?dataset=…: the images of one dataset folder (rows of its
// metadata.jsonl, best score first) or of the cache ("::cache"), each with
// its current label.
#include "handlers/app_state.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gf::handlers {

struct ScoredItem;

struct ScoredQuery {
    std::string dataset;
    static std::expected<ScoredQuery, std::string> from_query(const http::QueryFields& q);
};

struct MetadataRows {
    std::vector<ScoredItem> items;  // in line order
    std::uint64_t malformed = 0;    // lines that are not a usable row; blank lines are not counted
};

// The rows of a metadata.jsonl text, byte-order marks at its start skipped.
MetadataRows parse_metadata_rows(std::string_view text);

// Scored rows first, best first; equal scores and unscored rows keep their order.
void sort_by_score(std::vector<ScoredItem>& items);

boost::asio::awaitable<http::Response> load_scored_dataset(const AppState& state, std::string dataset);

boost::asio::awaitable<http::Response> label_scored(const AppState& state, http::Request& req);

}  // namespace gf::handlers
