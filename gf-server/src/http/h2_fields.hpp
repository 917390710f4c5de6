#pragma once
// Header blocks of HTTP/2 in our own terms: the pseudo-header fields of a
// request become the Request fields an HTTP/1.1 request would have given,
// and a Response becomes the field list of its HEADERS frame.
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::http {

// A request head as its fields arrive.
struct H2RequestHead {
    std::string method;
    std::string path;
    std::string authority;
    Headers headers;
    std::vector<std::string> cookies;  // HTTP/2 may split one Cookie field into many
    std::size_t size = 0;              // counted as for SETTINGS_MAX_HEADER_LIST_SIZE
};

inline constexpr std::size_t h2_header_list_limit = 64 * 1024;

// False once the head grows past h2_header_list_limit.
bool add_request_field(H2RequestHead& head, std::string_view name, std::string_view value);

// :authority stands in for Host, as it does for any HTTP/2 client.
Request make_request(H2RequestHead head, const asio::ip::tcp::endpoint& peer);

// ":status" first, then the handler's fields with lower-case names, minus the
// ones HTTP/2 forbids, then Date when the handler set none and the length
// when it is known.
std::vector<Headers::Field> response_fields(const Response& resp, std::optional<std::uint64_t> content_length,
                                            std::string_view date);

}  // namespace gf::http
