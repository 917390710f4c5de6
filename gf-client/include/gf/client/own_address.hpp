#pragma once
// The addresses this program listens on, so that no outbound request (a
// search, an image, a probe, a redirect hop) connects back to it: a URL
// pointing at its own API would have it fetch itself, without end when a
// redirect leads back.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace gf::client {

// Replaces the listening endpoints (the server sets them once it is bound).
void set_own_listeners(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// True when a connection to `addr` would reach one of them: the same address
// and port, or any local address where a listener is bound to all of them
// (0.0.0.0, ::), 0.0.0.0 and IPv4-mapped forms included.
bool reaches_own_listener(const sockaddr* addr, socklen_t len);

// The error text of a refused connection.
inline const std::string own_address_refusal = "refused: the address is this program's own server";

}  // namespace gf::client
