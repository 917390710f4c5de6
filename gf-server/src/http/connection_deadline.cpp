#include "http/connection_deadline.hpp"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cstddef>

namespace gf::http {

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

void abort_connection(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

}  // namespace gf::http
