#pragma once
// The HTTP/1.1 connection server. Handlers never see Beast types: they get our
// own Request and answer a Response (see request.hpp / response.hpp).
#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gf::http {

namespace asio = boost::asio;

class Application;  // the route table behind the request guard (router.hpp)
class BodyBudget;   // body_budget.hpp

struct ServeOptions {
    // Replaces the keep-alive interval of every event stream (tests use a short one).
    std::optional<std::chrono::steady_clock::duration> keep_alive;
    // A connection must finish its first request head this long after it was
    // accepted, and a later head this long after its first byte; a client
    // that leaves a head half sent, or sends nothing, is closed.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    // A kept-alive connection (or an HTTP/2 one with no open stream) waits
    // this long for its next request. Event streams are never cut: the server
    // is the one writing on them.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
    // A reply on which the peer takes no byte for this long ends its
    // connection. On HTTP/2 a stream whose bytes the peer's flow-control
    // window holds back this long is reset, and the connection goes too when
    // none of its streams got a byte out meanwhile.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // A request body must be whole within body_timeout of the handler asking
    // for it, and may not fall more than body_grace behind body_min_rate
    // bytes per second; otherwise 408 and the connection (HTTP/2: the
    // stream) is closed.
    std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration body_grace = std::chrono::seconds(10);
    std::size_t body_min_rate = 1024;
    // What the bodies being read on one HTTP/2 connection may hold together;
    // a stream whose body does not fit waits, unread, for the others.
    std::size_t connection_body_budget = 4u << 20;
    // What the bodies being read on all connections may hold together; a
    // body that finds no room is not read on until there is. serve() makes
    // the shared account unless one is given.
    std::size_t server_body_budget = 32u << 20;
    std::shared_ptr<BodyBudget> body_budget;
    // What the request heads too large for a connection's small buffer may
    // hold together, over all connections; a head that finds no room, even
    // once stalled holders are cut, is answered 431. serve() makes the
    // account unless one is given.
    std::size_t server_head_budget = 8u << 20;
    std::shared_ptr<BodyBudget> head_budget;
    // What the decoded request headers of one HTTP/2 connection, and of all
    // of them, may hold until their handlers have their inputs; a stream
    // whose headers find no room is refused (REFUSED_STREAM). serve() makes
    // the shared account unless one is given.
    std::size_t connection_header_budget = 1u << 20;
    std::size_t server_header_budget = 16u << 20;
    std::shared_ptr<BodyBudget> header_budget;
    // Loops the accepted connections are handed to in turn, each run by one
    // thread, so that a connection's completions stay on its thread. Empty:
    // each connection gets a strand of its own on the acceptor's io_context.
    std::vector<asio::any_io_executor> connection_executors;
};

// The defaults, with the two deadlines shortened by GF_TEST_HEAD_TIMEOUT_MS
// and GF_TEST_IDLE_TIMEOUT_MS (milliseconds). Test-only: the process tests
// set them so that they need not wait half a minute; nothing else should.
ServeOptions serve_options_from_environment();

// Serves every connection accepted on `acceptor` on its own coroutine until
// `stop` is set. Then the acceptor is closed at once, open connections finish
// their current exchange (event streams end), and the operation completes when
// the last connection has closed. An accept failure that is not a shutdown
// gives the error text. When descriptors run out, accepting pauses until a
// connection closes (or a moment has passed) while the open ones go on being
// served; the failures are logged once per 10 s with their count.
// This form takes serve_options_from_environment().
asio::awaitable<std::expected<void, std::string>> serve(asio::ip::tcp::acceptor& acceptor,
                                                         std::shared_ptr<const Application> app,
                                                         std::shared_ptr<async::LatchedNotifier> stop);

asio::awaitable<std::expected<void, std::string>> serve(asio::ip::tcp::acceptor& acceptor,
                                                         std::shared_ptr<const Application> app,
                                                         std::shared_ptr<async::LatchedNotifier> stop,
                                                         ServeOptions options);

}  // namespace gf::http
