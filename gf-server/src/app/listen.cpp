/*
 * Turns the configured address into a listening socket, or finds that another instance already
 * serves it. A bind that succeeds gives the acceptor to serve on; a busy port leads to a probe of
 * its holder, and whatever is left ends in fatal. The loopback check works on the acceptor's real
 * endpoint, so it needs a bind that succeeded.
 */
#include "app/startup.hpp"

#include "app/banner.hpp"
#include "core/browser_url.hpp"
#include "core/environment.hpp"
#include "core/fatal.hpp"
#include "core/health_probe.hpp"
#include "core/listener.hpp"
#include "gf/base/write_all.hpp"
#include "gf/client/own_address.hpp"

#include "gf/log/log.hpp"

#include <unistd.h>

namespace gf::app {

asio::awaitable<std::shared_ptr<asio::ip::tcp::acceptor>> listen_or_hand_over(const std::string& bind_addr) {
    bool wait_for_port = core::env_present("GF_WAIT_FOR_PORT");
    auto attempt = core::bind_listener(wait_for_port, bind_addr);
    auto bound = co_await std::move(attempt);
    if (bound) {
        boost::system::error_code ec;
        auto local = bound->local_endpoint(ec);
        // An endpoint that cannot be read only skips this registration; the listener is still
        // returned.
        if (!ec) client::set_own_listeners({local});
        co_return std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
    }

    // Only a holder that answers the health check as Gleanfold is handed over
    // to; anything else on the port is a plain failure to listen.
    const auto& error = bound.error();
    // The probe needs the address in error.busy, so an in-use error without one goes straight to
    // fatal.
    if (error.address_in_use && error.busy) {
        auto probe = core::is_running_instance(*error.busy);
        bool ours = co_await std::move(probe);
        if (ours) {
            auto url = core::browser_url(bind_addr);
            std::string text = "Gleanfold already seems to be running at " + url + " \u2014 opening it.\n";
            base::write_all(STDERR_FILENO, text);
            open_browser_or_warn(url);
            co_return nullptr;
        }
    }
    core::fatal("cannot listen on " + bind_addr + ": " + error.text);
}

void warn_if_not_loopback(const asio::ip::tcp::acceptor& acceptor, const std::string& bind_addr) {
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec || local.address().is_loopback()) return;
    log::warn("Gleanfold", "listening beyond this computer: the API has no login, anyone who can reach this address can use it",
              {log::display("addr", bind_addr)});
}

}  // namespace gf::app
