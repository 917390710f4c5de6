#pragma once
// The request body of an HTTP/1.1 exchange, read from the connection only
// when a handler asks for it.
#include "http/http1_framing.hpp"
#include "http/request.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace gf::http {

class Http1Body final : public BodySource {
public:
    // All three belong to the connection and outlive the exchange.
    Http1Body(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, HeadParser& header);

    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override;

    // True when body bytes may still be on the connection, so it cannot
    // carry another request.
    bool leaves_bytes() const;

private:
    enum class State { unread, read, failed };
    asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    HeadParser& header_;
    State state_ = State::unread;
    bool bodyless_ = false;
};

}  // namespace gf::http
