#pragma once
// One HTTP request as handlers see it, whatever transport carried it.
#include "http/headers.hpp"

#include <boost/asio.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::http {

namespace asio = boost::asio;

struct BodyError {
    enum class Kind { too_large, transport, timeout };
    Kind kind;
    std::string message;
};

// The body still on the connection. The transport reads it only when a
// handler asks, so a refused request never has its body read.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, stopping as soon as it passes `limit` bytes.
    virtual asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) = 0;
};

struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // as sent, e.g. "/cache/a.jpg?x=1"
    std::string path;    // target up to "?", not decoded
    std::optional<std::string> query;  // text after the first "?", not decoded; none without "?"
    Headers headers;
    asio::ip::tcp::endpoint peer;
    // {name} segments of the matched route, as sent (decode with path_param).
    std::vector<std::pair<std::string, std::string>> path_params;

    std::shared_ptr<BodySource> body_source;  // null when the body is already in `body`
    std::optional<std::string> body;          // set once read

    const std::string* header(std::string_view name) const { return headers.find(name); }
    bool is_head() const { return method == "HEAD"; }
};

// Fills target, path and query from a request target as sent. An
// absolute-form target ("http://host/p?q") is reduced to its path and query.
void set_target(Request& req, std::string target);

// The host and port of an absolute-form target ("http://host:1/p" gives
// "host:1"), user information left out; none for any other form.
std::optional<std::string> target_authority(std::string_view target);

}  // namespace gf::http
