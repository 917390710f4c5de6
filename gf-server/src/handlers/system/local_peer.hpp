#pragma once
// The test every endpoint that acts on the installation applies to the TCP
// peer: only the computer running the program may use them.
#include "http/response.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace gf::handlers {

// IPv4 127.x.y.z, or exactly ::1. IPv4-mapped IPv6 addresses count as remote,
// so behind a dual-stack listener only ::1 clients get these endpoints.
bool is_local_peer(const boost::asio::ip::tcp::endpoint& peer);

// 403 "Only available from the computer running Gleanfold." as plain text.
http::Response not_local_refusal();

}  // namespace gf::handlers
