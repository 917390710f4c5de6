#pragma once
// Asks whoever holds a busy port whether it is a running Gleanfold.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace gf::core {

namespace asio = boost::asio;

// True when GET /api/health answers 200 with a JSON object whose "ok" is true
// and whose "version" is a text, within `limit`. An any-address is asked on
// its loopback twin.
asio::awaitable<bool> is_running_instance(asio::ip::tcp::endpoint holder,
                                          std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

}  // namespace gf::core
