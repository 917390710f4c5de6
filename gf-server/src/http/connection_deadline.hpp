#pragma once
// The one deadline an HTTP/1.1 connection runs against at a time: the wait
// for a request head, the arrival of a body, or the progress of a write.
// Arming and disarming only note the time: the timer is moved when it would
// fire too late, so a busy kept-alive connection does not touch it on every
// request.
#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>

namespace gf::http {

namespace asio = boost::asio;

struct ConnectionDeadline {
    using clock = asio::steady_timer::clock_type;
    explicit ConnectionDeadline(const asio::any_io_executor& ex) : timer(ex, clock::time_point::max()) {}
    void arm(clock::duration d) { arm_until(clock::now() + d); }
    void arm_until(clock::time_point when) {
        writing = false;
        set(when);
    }
    // A write's deadline: it moves on only when the peer has acknowledged
    // more bytes (`acked`, counted over the connection's life) than when it
    // was last set, however much more the kernel accepted meanwhile.
    void arm_write(clock::duration d, std::uint64_t acked) {
        if (writing && acked == acked_mark) {
            set(due);
            return;
        }
        writing = true;
        write_span = d;
        acked_mark = acked;
        set(clock::now() + d);
    }
    void disarm() { armed = false; }
    void set(clock::time_point when) {
        expired = false;
        armed = true;
        due = when;
        if (timer.expiry() > due) timer.expires_at(due);
    }
    asio::steady_timer timer;
    clock::time_point due = clock::time_point::max();
    bool armed = false;
    bool expired = false;
    bool writing = false;
    clock::duration write_span{};
    std::uint64_t acked_mark = 0;
};

// Cancels what the connection is reading or writing once the deadline
// passes. Ends only by cancellation.
asio::awaitable<void> enforce_deadline(asio::ip::tcp::socket& socket, ConnectionDeadline& deadline);

// Bytes the peer has acknowledged over the connection's life: what it took,
// unlike what the kernel accepted from us, for while the peer's window is
// shut the kernel still grows its send buffer and takes more. 0 when the
// kernel cannot tell.
std::uint64_t bytes_acknowledged(asio::ip::tcp::socket& socket);

// Bytes in the kernel's send queue that the peer has not acknowledged yet.
std::size_t unacknowledged(asio::ip::tcp::socket& socket);

// Closes at once, dropping what the kernel still holds for the peer: a peer
// that stopped reading would otherwise pin those bytes for minutes.
void abort_connection(asio::ip::tcp::socket& socket);

}  // namespace gf::http
