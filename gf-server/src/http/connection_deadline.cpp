#include "http/connection_deadline.hpp"

#include "gf/log/log.hpp"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstddef>

namespace gf::http {

namespace {

// What a lingering close takes in, at most, of what the peer still sends.
constexpr std::size_t linger_drain_most = 8u << 20;

// What a lingering close takes in is dropped by the kernel: on TCP,
// MSG_TRUNC discards the bytes instead of copying them out (tcp(7)). No
// buffer at all, so a burst of refused heads lingering by the thousand costs
// no page each, and no sink is shared between the threads serving them.
asio::awaitable<void> drain_input(asio::ip::tcp::socket& socket, std::size_t most) {
    std::size_t drained = 0;
    while (drained < most) {
        auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        // The system call itself: a sanitizer's wrapper of recv takes the
        // (absent) buffer as written.
        const auto n = static_cast<ssize_t>(::syscall(SYS_recvfrom, socket.native_handle(), nullptr, most - drained,
                                                      MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr));
        if (n == 0) break;  // the peer closed its side
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
}

// Reset by the peer: what the queue still counts will never be taken.
bool peer_gone(asio::ip::tcp::socket& socket) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE;
}

}  // namespace

asio::awaitable<void> enforce_deadline(asio::ip::tcp::socket& socket, ConnectionDeadline& deadline) {
    using clock = ConnectionDeadline::clock;
    for (;;) {
        co_await deadline.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        const auto now = clock::now();
        if (deadline.timer.expiry() > now) continue;  // moved earlier meanwhile
        if (!deadline.armed) {
            deadline.timer.expires_at(clock::time_point::max());
            continue;
        }
        if (deadline.writing) {
            // The peer took more since the last look: it gets another span.
            const std::uint64_t acked = bytes_acknowledged(socket, deadline.sent);
            if (acked != deadline.acked_mark) {
                deadline.acked_mark = acked;
                deadline.due = now + deadline.write_span;
            }
            if (now < deadline.due) {
                deadline.timer.expires_at(std::min(deadline.due, now + write_check_every(deadline.write_span)));
                continue;
            }
        } else if (now < deadline.due) {
            deadline.timer.expires_at(deadline.due);
            continue;
        }
        deadline.expired = true;
        deadline.armed = false;
        deadline.timer.expires_at(clock::time_point::max());
        boost::system::error_code cec;
        socket.cancel(cec);
    }
}

namespace {

// The C library's tcp_info stops short of the kernel's acknowledged count;
// the kernel only ever appends to its struct, so the field sits here.
struct TcpInfoAcked {
    tcp_info base;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpInfoAcked, bytes_acked) == 120);

}  // namespace

std::uint64_t acknowledged_from_queue(std::uint64_t sent, std::size_t queued) {
    // The queue also holds the FIN once the send side is shut, a byte we
    // never sent.
    return sent > queued ? sent - queued : 0;
}

std::uint64_t bytes_acknowledged(asio::ip::tcp::socket& socket, std::uint64_t sent) {
    TcpInfoAcked info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(TcpInfoAcked, bytes_acked) + sizeof info.bytes_acked)
        return info.bytes_acked;
    return acknowledged_from_queue(sent, unacknowledged(socket));
}

std::size_t unacknowledged(asio::ip::tcp::socket& socket) {
    int n = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

asio::awaitable<void> close_when_taken(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration timeout,
                                       std::uint64_t sent, std::chrono::steady_clock::duration linger,
                                       async::LatchedNotifier& stop) {
    using clock = std::chrono::steady_clock;
    using namespace boost::asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    if (linger == clock::duration::zero() && unacknowledged(socket) == 0) {
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
        co_return;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::uint64_t acked = bytes_acknowledged(socket, sent);
    auto progress_at = clock::now();
    asio::steady_timer timer(socket.get_executor());
    if (linger > clock::duration::zero()) {
        timer.expires_after(linger);
        auto both = drain_input(socket, linger_drain_most) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(both);
    }
    // Nothing wakes a wait when the peer acknowledges, so it looks now and then.
    const auto look_every = std::min<clock::duration>(write_check_every(timeout), std::chrono::milliseconds(100));
    while (socket.is_open() && unacknowledged(socket) > 0 && !peer_gone(socket)) {
        const auto now = clock::now();
        if (const std::uint64_t a = bytes_acknowledged(socket, sent); a != acked) {
            acked = a;
            progress_at = now;
        }
        if (now - progress_at >= timeout) {
            log::debug("Gleanfold::http", "connection reset: the peer took none of its last bytes within the write deadline");
            abort_connection(socket);
            co_return;
        }
        if (stop.is_set()) break;
        timer.expires_after(look_every);
        auto woke = timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait();
        auto got = co_await std::move(woke);
        if (got.index() != 0) break;
        if (auto [tec] = std::get<0>(got); tec) break;
    }
    socket.close(ec);
}

void abort_connection(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

}  // namespace gf::http
