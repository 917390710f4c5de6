#pragma once
// The request body of an HTTP/1.1 exchange, read from the connection only
// when a handler asks for it, against the body deadline.
#include "http/connection_deadline.hpp"
#include "http/http1_framing.hpp"
#include "http/http1_write.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace gf::http {

class Http1Body final : public BodySource {
public:
    // All of these belong to the connection and outlive the exchange.
    Http1Body(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, HeadParser& header,
              ConnectionDeadline& deadline, const ServeOptions& options);

    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override;

    // True when body bytes may still be on the connection, so it cannot
    // carry another request.
    bool leaves_bytes() const;
    // The most the body's read held, read whole or not, for returning
    // memory after large ones.
    std::size_t bytes_held() const { return bytes_held_; }

private:
    enum class State { unread, read, failed };
    asio::ip::tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    HeadParser& header_;
    ConnectionDeadline& deadline_;
    const ServeOptions& options_;
    State state_ = State::unread;
    bool bodyless_ = false;
    std::size_t bytes_held_ = 0;
};

}  // namespace gf::http
