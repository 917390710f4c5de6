#pragma once
// Request inputs for handlers. Each reader gives the value or the refusal to
// answer instead; a handler takes its inputs before doing any work, the body
// last, and returns the refusal unchanged:
//
//     auto q = http::read_query<ProbeQuery>(req);
//     if (!q) co_return std::move(q.error());
//     auto body = co_await http::read_json<LabelBulk>(req);
//     if (!body) co_return std::move(body.error());
#include "http/json_fields.hpp"
#include "http/query_fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace gf::http {

inline constexpr std::size_t body_limit = 2'097'152;

// The whole body as bytes (form bodies), at most `limit` bytes: 413 beyond
// it, 400 when the connection fails while reading.
asio::awaitable<std::expected<std::string, Response>> read_body(Request& req, std::size_t limit = body_limit);

// application/json or any application/...+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body parsed as JSON: 415 without a JSON content type, then the body
// refusals, then 400 for text that is not one JSON value.
asio::awaitable<std::expected<boost::json::value, Response>> read_json_value(Request& req);

// 422 with the message of T::from_json(const boost::json::value&) ->
// std::expected<T, std::string> when the value has the wrong shape or
// repeats a key the record reads ("duplicate field `k`").
template <typename T>
asio::awaitable<std::expected<T, Response>> read_json(Request& req);

Response json_shape_refusal(const std::string& message);

// The query string decoded into T by T::from_query(const QueryFields&) ->
// std::expected<T, std::string>; 400 with its message when it does not fit.
template <typename T>
std::expected<T, Response> read_query(const Request& req) {
    QueryFields fields = QueryFields::parse(req.query);
    auto record = T::from_query(fields);
    if (!record) return std::unexpected(text_reply(400, "Failed to deserialize query string: " + record.error()));
    return std::move(*record);
}

// The {name} segment of the route, percent-decoded; 400 when it is not UTF-8.
std::expected<std::string, Response> path_param(const Request& req, std::string_view name);

template <typename T>
asio::awaitable<std::expected<T, Response>> read_json(Request& req) {
    auto value = co_await read_json_value(req);
    if (!value) co_return std::unexpected(std::move(value.error()));
    std::expected<T, std::string> record = [&] {
        json_fields::RepeatedKeys repeated(value->if_object(),
                                           json_fields::repeated_top_level_keys(req.body ? *req.body : std::string()));
        return T::from_json(*value);
    }();
    if (!record) co_return std::unexpected(json_shape_refusal(record.error()));
    co_return std::move(*record);
}

}  // namespace gf::http
