#pragma once
// The async main: from the settings to a serving listener and back down.
#include <boost/asio/awaitable.hpp>

namespace gf::app {

// Returns after the graceful shutdown (or the hand-over to an instance that
// already serves the port); start-up failures end the process through fatal.
boost::asio::awaitable<void> run_server();

}  // namespace gf::app
