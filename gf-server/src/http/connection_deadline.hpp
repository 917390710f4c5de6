#pragma once
// The one deadline an HTTP/1.1 connection runs against at a time: the wait
// for a request head, the arrival of a body, or the progress of a write.
// Arming and disarming only note the time: the timer is moved when it would
// fire too late, so a busy kept-alive connection does not touch it on every
// request.
#include "gf/async/notifier.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace gf::http {

namespace asio = boost::asio;

// A write deadline is checked this often: it cuts a connection whose
// peer took nothing for the deadline within this much more of it.
inline std::chrono::steady_clock::duration write_check_every(std::chrono::steady_clock::duration span) { return span / 8; }

struct ConnectionDeadline {
    using clock = asio::steady_timer::clock_type;
    explicit ConnectionDeadline(const asio::any_io_executor& ex) : timer(ex, clock::time_point::max()) {}
    void arm(clock::duration d) { arm_until(clock::now() + d); }
    void arm_until(clock::time_point when) {
        writing = false;
        set(when, when);
    }
    // A write's deadline: it moves on only when the peer has acknowledged
    // more bytes (`acked`, counted over the connection's life) than when it
    // was last set, however much more the kernel accepted meanwhile. The
    // peer may stop just after a look, so the timer looks again well before
    // the deadline: each look that finds more acknowledged starts it anew.
    void arm_write(clock::duration d, std::uint64_t acked) {
        const auto now = clock::now();
        if (!writing || acked != acked_mark) {
            writing = true;
            write_span = d;
            acked_mark = acked;
            due = now + d;
        }
        set(due, std::min(due, now + write_check_every(write_span)));
    }
    void disarm() { armed = false; }
    // Bytes the kernel took from us over the connection's life, for when
    // it cannot tell what the peer acknowledged (bytes_acknowledged).
    void count_sent(std::size_t n) { sent += n; }
    asio::steady_timer timer;
    clock::time_point due = clock::time_point::max();
    bool armed = false;
    bool expired = false;
    bool writing = false;
    clock::duration write_span{};
    std::uint64_t acked_mark = 0;
    std::uint64_t sent = 0;

private:
    void set(clock::time_point when, clock::time_point look_at) {
        expired = false;
        armed = true;
        due = when;
        if (timer.expiry() > look_at) timer.expires_at(look_at);
    }
};

// Cancels what the connection is reading or writing once the deadline
// passes. Ends only by cancellation.
asio::awaitable<void> enforce_deadline(asio::ip::tcp::socket& socket, ConnectionDeadline& deadline);

// Bytes the peer has acknowledged over the connection's life: what it took,
// unlike what the kernel accepted from us, for while the peer's window is
// shut the kernel still grows its send buffer and takes more. A kernel whose
// TCP_INFO stops short of that count gives it as the bytes it took from us
// (`sent`) less those still in its send queue.
std::uint64_t bytes_acknowledged(asio::ip::tcp::socket& socket, std::uint64_t sent);
// The same from the send queue alone.
std::uint64_t acknowledged_from_queue(std::uint64_t sent, std::size_t queued);

// Bytes in the kernel's send queue that the peer has not acknowledged yet.
std::size_t unacknowledged(asio::ip::tcp::socket& socket);

// Closes a connection whose last bytes may still wait in the kernel's send
// queue. The send side is shut at once, so a peer that reads sees the end
// after the last byte; for `linger` the peer's unread input is taken in and
// dropped (closing on unread input would reset the connection before the
// peer read its answer). The socket is closed once the peer has taken
// everything or gone, and reset once it has taken nothing for `timeout`: a
// graceful close would leave those bytes with the kernel for minutes. When
// the server stops meanwhile, it is closed at once, as the process's end
// would close it.
asio::awaitable<void> close_when_taken(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration timeout,
                                       std::uint64_t sent, std::chrono::steady_clock::duration linger,
                                       async::LatchedNotifier& stop);

// Closes at once, dropping what the kernel still holds for the peer: a peer
// that stopped reading would otherwise pin those bytes for minutes.
void abort_connection(asio::ip::tcp::socket& socket);

}  // namespace gf::http
