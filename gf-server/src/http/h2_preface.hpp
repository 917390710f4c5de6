#pragma once
// Telling the two protocols apart on one port: an HTTP/2 client with prior
// knowledge opens with a fixed 24-byte preface, which no HTTP/1.1 request
// line can start with.
#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <string>
#include <string_view>

namespace gf::http {

namespace asio = boost::asio;

inline constexpr std::string_view h2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FirstBytes {
    enum class Kind { http1, http2, closed };
    Kind kind = Kind::closed;
    std::string bytes;  // everything read so far, preface included
};

// Reads until the bytes either are the preface or cannot become it. Closed
// when the peer leaves first or the server stops while nothing has decided.
asio::awaitable<FirstBytes> read_first_bytes(asio::ip::tcp::socket& socket, async::LatchedNotifier& stop);

}  // namespace gf::http
