#pragma once
// One HTTP/1.1 connection: requests in order, keep-alive, until the peer
// leaves, an exchange leaves the connection unusable, or the server stops.
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio.hpp>

#include <memory>

namespace gf::http {

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::shared_ptr<const Application> app,
                                  std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options);

}  // namespace gf::http
