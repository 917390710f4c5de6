#pragma once
// Binding the listen address, with the optional wait for a port that a
// previous instance still holds.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string>

namespace gf::core {

namespace asio = boost::asio;

struct BindError {
    std::string text;
    bool address_in_use = false;
    // The address found busy, for asking its holder who it is.
    std::optional<asio::ip::tcp::endpoint> busy;
};

inline constexpr int port_wait_retries = 60;

// An IP socket address ("127.0.0.1:3000", "[::1]:3000") is used directly,
// anything else is looked up as host:port and each address tried in turn.
// With wait_for_port, a busy address is tried again every 250 ms, at most
// 60 times. The acceptor is listening, close-on-exec, with SO_REUSEADDR.
asio::awaitable<std::expected<asio::ip::tcp::acceptor, BindError>> bind_listener(bool wait_for_port,
                                                                                 std::string addr);

// Parses an IP socket address literal.
std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace gf::core
