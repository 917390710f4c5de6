#pragma once
// The request body of an HTTP/2 stream, taken from the stream as DATA frames
// arrive, and only once a handler asks.
#include "http/h2_connection.hpp"
#include "http/request.hpp"

#include <memory>

namespace gf::http {

class H2Body final : public BodySource {
public:
    // `req` gives the declared length and the Expect field.
    H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream, const Request& req);

    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override;

private:
    enum class State { unread, read, failed };
    std::shared_ptr<H2Connection> conn_;
    std::shared_ptr<H2Stream> stream_;
    State state_ = State::unread;
    std::optional<std::uint64_t> declared_;
    bool expects_continue_ = false;
    bool bodyless_ = false;
};

}  // namespace gf::http
