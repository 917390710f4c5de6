#include "http/http1_body.hpp"

#include <boost/beast/http/read.hpp>

namespace gf::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Http1Body::Http1Body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, HeadParser& header)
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
    if (auto refused = refuse_before_body(header_, limit)) co_return std::unexpected(std::move(*refused));
    if (expects_continue(header_.get())) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(cont), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(BodyError{BodyError::Kind::transport, ec.message()});
    }
    BodyParser parser(std::move(header_));
    limit_body(parser, buffer_, limit);
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    restore_buffer_limit(buffer_);
    if (ec) co_return std::unexpected(body_read_error(ec));
    state_ = State::read;
    co_return std::move(parser.get().body());
}

}  // namespace gf::http
