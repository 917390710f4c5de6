#include "app/shutdown_signal.hpp"

#include "core/platform.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gf::app {

using namespace boost::asio::experimental::awaitable_operators;

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex) : signals_(ex) {
    for (int s : platform::console_signals()) {
        boost::system::error_code ec;
        signals_.add(s, ec);  // a signal that cannot be caught is simply not watched
    }
}

asio::awaitable<void> ShutdownSignal::wait(std::shared_ptr<ShutdownSignal> self,
                                           std::shared_ptr<async::LatchedNotifier> requested,
                                           std::shared_ptr<async::LatchedNotifier> draining) {
    auto signal_wait = self->signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto request_wait = requested->wait();
    auto first = co_await (std::move(signal_wait) || std::move(request_wait));
    (void)first;
    log::info("Gleanfold", "shutting down");
    boost::system::error_code ec;
    self->signals_.clear(ec);
    // A second Ctrl+C during the drain or the cleanup ends the process at once.
    platform::restore_default_console_signals();
    draining->set();
}

}  // namespace gf::app
