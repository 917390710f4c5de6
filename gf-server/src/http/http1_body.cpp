#include "http/http1_body.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace gf::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Http1Body::Http1Body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, HeaderParser& header)
    : socket_(socket), buffer_(buffer), header_(header) {
    if (header_.is_done()) {
        state_ = State::read;
        bodyless_ = true;
    }
}

bool Http1Body::leaves_bytes() const { return state_ != State::read; }

asio::awaitable<std::expected<std::string, BodyError>> Http1Body::read_all(std::size_t limit) {
    if (state_ == State::failed)
        co_return std::unexpected(BodyError{BodyError::Kind::transport, "body already consumed"});
    if (state_ == State::read) {
        if (bodyless_) co_return std::string{};
        co_return std::unexpected(BodyError{BodyError::Kind::transport, "body already consumed"});
    }
    state_ = State::failed;
    const auto& h = header_.get();
    // Over the limit by its declared length: refused before the client
    // sends a byte of it, so no "continue" goes out.
    if (auto len = header_.content_length(); len && *len > limit)
        co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
    if (auto it = h.find(bhttp::field::expect);
        it != h.end() && beast::iequals(it->value(), "100-continue") && h.version() >= 11) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(cont), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(BodyError{BodyError::Kind::transport, ec.message()});
    }
    bhttp::request_parser<bhttp::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::body_limit)
        co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
    if (ec) co_return std::unexpected(BodyError{BodyError::Kind::transport, ec.message()});
    state_ = State::read;
    co_return std::move(parser.get().body());
}

}  // namespace gf::http
