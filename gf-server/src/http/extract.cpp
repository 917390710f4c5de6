/*
 * Turns the raw parts of a request into values for handlers, or into the finished refusal to send
 * back. A JSON read checks the content type first, then fetches the body and parses it. Bytes
 * taken from the connection stay in the request, where later reads find them.
 */
#include "http/extract.hpp"

#include "gf/base/utf8.hpp"
#include "http/url_decode.hpp"

namespace gf::http {

namespace json = boost::json;

asio::awaitable<std::expected<std::string, Response>> read_body(Request& req, std::size_t limit) {
    if (req.body) {
        // The limit holds for a kept body too: one read earlier under a larger limit can still be
        // refused here.
        if (req.body->size() > limit)
            co_return std::unexpected(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
        co_return *req.body;
    }
    if (!req.body_source) co_return std::string{};
    auto op = req.body_source->read_all(limit);
    auto got = co_await std::move(op);
    if (!got) {
        unsigned status = got.error().kind == BodyError::Kind::too_large ? 413
                          : got.error().kind == BodyError::Kind::timeout ? 408
                                                                          : 400;
        co_return std::unexpected(text_reply(status, "Failed to buffer the request body: " + got.error().message));
    }
    // Kept before returning a copy: a source such as H2Body gives its bytes only once, and
    // read_json looks at the same text again for repeated keys.
    req.body = std::move(*got);
    co_return *req.body;
}

bool is_json_content_type(std::string_view ct) {
    auto semi = ct.find(';');
    std::string_view essence = ct.substr(0, semi);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
    if (!iequals(type, "application") || sub.empty()) return false;
    if (iequals(sub, "json")) return true;
    // The size test refuses a bare "+json"; "problem+json" passes on its last five characters.
    return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

asio::awaitable<std::expected<json::value, Response>> read_json_value(Request& req) {
    const std::string* ct = req.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        co_return std::unexpected(text_reply(415, "Expected request with `Content-Type: application/json`"));
    auto body = co_await read_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto value = json_fields::parse_body(*body);
    if (!value) co_return std::unexpected(text_reply(400, "Failed to parse the request body as JSON: " + value.error()));
    co_return std::move(*value);
}

Response json_shape_refusal(const std::string& message) {
    return text_reply(422, "Failed to deserialize the JSON body into the target type: " + message);
}

std::expected<std::string, Response> path_param(const Request& req, std::string_view name) {
    for (const auto& [n, raw] : req.path_params) {
        if (n != name) continue;
        // Decoded before the UTF-8 check, since escapes can produce broken text: "%FF" is plain
        // ASCII until it becomes one invalid byte.
        std::string decoded = percent_decode(raw);
        if (!base::is_valid_utf8(decoded))
            return std::unexpected(text_reply(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
        return decoded;
    }
    // A name the route does not have is a mismatch between route and handler, not the client's
    // mistake, hence 500.
    return std::unexpected(text_reply(500, "No path parameter `" + std::string(name) + "`"));
}

}  // namespace gf::http
