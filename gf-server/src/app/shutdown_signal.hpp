#pragma once
// Waits for the first request to stop: a console control signal or the
// shutdown notifier of AppState (quit and restart endpoints).
#include "gf/async/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

namespace gf::app {

namespace asio = boost::asio;

class ShutdownSignal {
public:
    // Starts catching the console signals at once, so that none arriving
    // before wait() ends the process.
    explicit ShutdownSignal(const asio::any_io_executor& ex);

    // Completes on the first console signal or when `requested` is set; then
    // logs "shutting down", gives the signals back to their default action and
    // sets `draining`.
    static asio::awaitable<void> wait(std::shared_ptr<ShutdownSignal> self,
                                      std::shared_ptr<async::LatchedNotifier> requested,
                                      std::shared_ptr<async::LatchedNotifier> draining);

private:
    asio::signal_set signals_;
};

}  // namespace gf::app
