#pragma once
// The HTTP/1.1 connection server. Handlers never see Beast types: they get our
// own Request and answer a Response (see request.hpp / response.hpp).
#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace gf::http {

namespace asio = boost::asio;

class Application;  // the route table behind the request guard (router.hpp)

struct ServeOptions {
    // Replaces the keep-alive interval of every event stream (tests use a short one).
    std::optional<std::chrono::steady_clock::duration> keep_alive;
};

// Serves every connection accepted on `acceptor` on its own coroutine until
// `stop` is set. Then the acceptor is closed at once, open connections finish
// their current exchange (event streams end), and the operation completes when
// the last connection has closed. An accept failure that is not a shutdown
// gives the error text.
asio::awaitable<std::expected<void, std::string>> serve(asio::ip::tcp::acceptor& acceptor,
                                                         std::shared_ptr<const Application> app,
                                                         std::shared_ptr<async::LatchedNotifier> stop);

asio::awaitable<std::expected<void, std::string>> serve(asio::ip::tcp::acceptor& acceptor,
                                                         std::shared_ptr<const Application> app,
                                                         std::shared_ptr<async::LatchedNotifier> stop,
                                                         ServeOptions options);

}  // namespace gf::http
