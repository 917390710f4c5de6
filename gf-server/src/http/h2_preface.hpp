#pragma once
// Telling the two protocols apart on one port: an HTTP/2 client with prior
// knowledge opens with a fixed 24-byte preface, which no HTTP/1.1 request
// line can start with.
#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <string>
#include <string_view>

namespace gf::http {

namespace asio = boost::asio;

inline constexpr std::string_view h2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FirstBytes {
    enum class Kind { http1, http2, closed };
    Kind kind = Kind::closed;
    // Everything read so far, preface included: an HTTP/1.1 connection
    // goes on reading its first head into it.
    boost::beast::flat_buffer bytes;
};

// What the first read of a connection takes, and the least any read of a
// head asks room for: most heads fit, and a connection that sends less or
// nothing holds no more than this.
inline constexpr std::size_t first_read_bytes = 1024;

// Reads until the bytes either are the preface or cannot become it, into a
// buffer that may grow to `limit`. Closed when the peer leaves first or the
// server stops while nothing has decided.
asio::awaitable<FirstBytes> read_first_bytes(asio::ip::tcp::socket& socket, async::LatchedNotifier& stop,
                                           std::size_t limit);

}  // namespace gf::http
