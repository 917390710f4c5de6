#pragma once
// Writes one Response on an HTTP/1.1 connection: bytes with their length, a
// file range in chunks, or an event stream as chunked transfer (to an
// HTTP/1.0 client: as bytes ended by the close).
#include "http/connection_deadline.hpp"
#include "http/response.hpp"

#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gf::http {

// Every wait for room on the socket is bounded by `timeout` from the last
// byte that went out, through the connection's deadline.
struct WritePace {
    ConnectionDeadline* deadline = nullptr;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

struct WriteContext {
    bool head = false;    // headers only
    bool close = false;   // announce and do the close after this exchange
    bool http10 = false;  // the request was HTTP/1.0: no chunked framing
    std::shared_ptr<async::LatchedNotifier> stop;
    std::optional<std::chrono::steady_clock::duration> keep_alive;
    WritePace pace;
    // Where the reply's head is written, kept by the connection so that a
    // head does not cost an allocation each time; null: a string of its own.
    std::string* scratch = nullptr;
};

enum class Written {
    again,   // the connection can carry another exchange
    done,    // the reply is out and the connection is to close
    failed,  // the peer left or took nothing within the deadline
};

asio::awaitable<Written> write_response(asio::ip::tcp::socket& socket, Response& resp, const WriteContext& ctx);

// Writes `bytes` whole, tried at once and waited for only when the socket
// is full. False when the peer left or the deadline passed.
asio::awaitable<bool> send_all(asio::ip::tcp::socket& socket, std::string_view bytes, WritePace pace);

}  // namespace gf::http
