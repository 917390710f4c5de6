#include "http/http1_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace gf::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void start_head(HeadParser& parser) {
    parser.header_limit(head_limit);
    parser.body_limit(boost::none);  // the body reader sets the real limit
}

namespace {

// What the parser will not take but the protocol asks us to: empty lines
// before the request line (a client may end a body with an extra CRLF), and
// a later HTTP/1 minor version, which is answered as 1.1. The parser takes no
// byte until the whole head is there, so the buffer can still be edited.
// False while the bytes so far are only the start of an empty line.
bool tidy_request_line(beast::flat_buffer& buffer) {
    for (;;) {
        auto* data = static_cast<char*>(buffer.data().data());
        std::string_view bytes(data, buffer.size());
        if (bytes.starts_with("\r\n")) buffer.consume(2);
        else if (bytes.starts_with('\n')) buffer.consume(1);
        else if (bytes == "\r") return false;
        else break;
    }
    auto* data = static_cast<char*>(buffer.data().data());
    std::string_view bytes(data, buffer.size());
    auto eol = bytes.find('\n');
    if (eol == std::string_view::npos) return !bytes.empty();
    std::string_view line = bytes.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view major = "HTTP/1.";
    if (line.size() > major.size() && line.substr(line.size() - major.size() - 1, major.size()) == major) {
        char& minor = data[line.size() - 1];
        if (minor >= '2' && minor <= '9') minor = '1';
    }
    return true;
}

}  // namespace

bool parse_buffered_head(HeadParser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
    ec = {};
    if (!tidy_request_line(buffer)) return false;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
    }
    return !ec && parser.is_header_done();
}

// Anything but chunked alone leaves the body length unknown, and guessing it
// would read the body's bytes as a request of their own. So does a field
// that names no coding at all, and any Transfer-Encoding on HTTP/1.0, which
// has none.
bool framing_understood(const HeadParser::value_type& head) {
    bool chunked = false;
    bool announced = false;
    for (const auto& f : head) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        if (head.version() < 11) return false;
        announced = true;
        std::string_view list = f.value();
        for (;;) {
            auto comma = list.find(',');
            std::string_view coding = list.substr(0, comma);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) {
                if (chunked || !beast::iequals(coding, "chunked")) return false;
                chunked = true;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return !announced || chunked;
}

bool target_readable(const HeadParser::value_type& head) {
    for (unsigned char c : head.target())
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

bool host_ambiguous(const HeadParser::value_type& head) {
    std::size_t hosts = 0;
    for (const auto& f : head)
        if (f.name() == bhttp::field::host && ++hosts > 1) return true;
    return false;
}

Request request_from_head(const HeadParser& parser, const asio::ip::tcp::endpoint& peer) {
    const auto& h = parser.get();
    Request req;
    req.method = std::string(h.method_string());
    set_target(req, std::string(h.target()));
    req.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    // An absolute-form target names the site itself, and Host is ignored:
    // the guard judges the name the request is really for.
    if (auto authority = target_authority(req.target)) req.headers.set("Host", std::move(*authority));
    req.peer = peer;
    return req;
}

std::optional<BodyError> refuse_before_body(const HeadParser& parser, std::size_t limit) {
    // Refused by its declared length, so no "continue" goes out and the
    // client need not send a byte of it.
    if (auto len = parser.content_length(); len && *len > limit)
        return BodyError{BodyError::Kind::too_large, "length limit exceeded"};
    return std::nullopt;
}

bool expects_continue(const HeadParser::value_type& head) {
    auto it = head.find(bhttp::field::expect);
    return it != head.end() && beast::iequals(it->value(), "100-continue") && head.version() >= 11;
}

std::size_t limit_body(BodyParser& body, beast::flat_buffer& buffer, std::size_t limit) {
    body.body_limit(limit);
    const std::size_t before = buffer.max_size();
    buffer.max_size(std::max(buffer.size(), body.chunked() ? chunk_line_allowance : body_read_allowance));
    return before;
}

void restore_buffer_limit(beast::flat_buffer& buffer, std::size_t head_limit) {
    // A kept-alive connection waits for its next head in the small buffer again.
    if (buffer.capacity() > head_limit && buffer.size() <= head_limit) buffer.shrink_to_fit();
    buffer.max_size(std::max(buffer.size(), head_limit));
}

BodyError body_read_error(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return BodyError{BodyError::Kind::too_large, "length limit exceeded"};
    return BodyError{BodyError::Kind::transport, ec.message()};
}

}  // namespace gf::http
