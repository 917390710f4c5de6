#pragma once
// Serving until the shutdown, then at most the drain period for the
// connections still open.
#include "gf/async/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace gf::app {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds drain_period{3};

// The serving operation: serves until `draining` is set, completes when the
// last connection has closed.
using ServeFn = std::function<asio::awaitable<std::expected<void, std::string>>(
    std::shared_ptr<asio::ip::tcp::acceptor>, std::shared_ptr<async::LatchedNotifier> draining)>;

// Runs `serve` on a task of its own and returns when it has finished ("server
// error" logged on an error) or when the drain period after `draining` was set
// has passed ("closed connections still open after 3 s"); in the second case
// the serving task is left to the end of the process.
enum class ServeEnd { served, server_error, drain_expired };

asio::awaitable<ServeEnd> serve_until_drained(ServeFn serve, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                          std::shared_ptr<async::LatchedNotifier> draining,
                                          std::chrono::steady_clock::duration drain = drain_period);

}  // namespace gf::app
