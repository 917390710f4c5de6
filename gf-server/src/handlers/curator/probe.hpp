#pragma once
// GET /curate/probe: can each source really deliver an image? One report per
// probed source, in probing order.
#include "handlers/app_state.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <expected>
#include <optional>
#include <string>

namespace gf::handlers {

struct ProbeQuery {
    std::optional<std::string> url;
    std::optional<std::string> source;

    static std::expected<ProbeQuery, std::string> from_query(const http::QueryFields& q);
};

// The server fetches URLs for this endpoint, so unlike other GETs it refuses
// requests another site could have made: 403 "Cross-site request refused"
// for a sec-fetch-site of "cross-site" or "same-site", or an Origin whose
// authority differs from the Host.
std::optional<http::Response> refuse_foreign_probe(const http::Request& req);

boost::asio::awaitable<boost::json::object> probe_sources(const AppState& state, ProbeQuery query);

boost::asio::awaitable<http::Response> curate_probe(const AppState& state, http::Request& req);

}  // namespace gf::handlers
