#pragma once
// The one deadline an HTTP/1.1 connection runs against at a time: the wait
// for a request head, the arrival of a body, or the progress of a write.
// Arming and disarming only note the time: the timer is moved when it would
// fire too late, so a busy kept-alive connection does not touch it on every
// request.
#include <boost/asio.hpp>

namespace gf::http {

namespace asio = boost::asio;

struct ConnectionDeadline {
    using clock = asio::steady_timer::clock_type;
    explicit ConnectionDeadline(const asio::any_io_executor& ex) : timer(ex, clock::time_point::max()) {}
    void arm(clock::duration d) { arm_until(clock::now() + d); }
    void arm_until(clock::time_point when) {
        expired = false;
        armed = true;
        due = when;
        if (timer.expiry() > due) timer.expires_at(due);
    }
    void disarm() { armed = false; }
    asio::steady_timer timer;
    clock::time_point due = clock::time_point::max();
    bool armed = false;
    bool expired = false;
};

// Cancels what the connection is reading or writing once the deadline
// passes. Ends only by cancellation.
asio::awaitable<void> enforce_deadline(asio::ip::tcp::socket& socket, ConnectionDeadline& deadline);

// Closes at once, dropping what the kernel still holds for the peer: a peer
// that stopped reading would otherwise pin those bytes for minutes.
void abort_connection(asio::ip::tcp::socket& socket);

}  // namespace gf::http
