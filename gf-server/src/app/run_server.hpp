#pragma once
// The async main: from the settings to a serving listener and back down.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

namespace gf::app {

// Returns after the graceful shutdown (or the hand-over to an instance that
// already serves the port); start-up failures end the process through fatal.
// Accepted connections are handed to `connection_executors` in turn (see
// http::ServeOptions).
boost::asio::awaitable<void> run_server(std::vector<boost::asio::any_io_executor> connection_executors);

}  // namespace gf::app
