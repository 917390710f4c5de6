#pragma once
// Writes one Response on an HTTP/1.1 connection: bytes with their length, a
// file range in chunks, or an event stream as chunked transfer.
#include "http/response.hpp"

#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace gf::http {

struct WriteContext {
    bool head = false;   // headers only
    bool close = false;  // announce and do the close after this exchange
    std::shared_ptr<async::LatchedNotifier> stop;
    std::optional<std::chrono::steady_clock::duration> keep_alive;
};

// True when the connection can carry another exchange.
asio::awaitable<bool> write_response(asio::ip::tcp::socket& socket, Response& resp, const WriteContext& ctx);

}  // namespace gf::http
