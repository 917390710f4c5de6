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
        if (deadline.timer.expiry() > clock::now()) continue;  // moved earlier meanwhile
        if (!deadline.armed) {
            deadline.timer.expires_at(clock::time_point::max());
            continue;
        }
        if (clock::now() < deadline.due) {
            deadline.timer.expires_at(deadline.due);
            continue;
        }
        if (deadline.writing) {
            // The peer took more meanwhile: it gets another span.
            const std::uint64_t acked = bytes_acknowledged(socket);
            if (acked != deadline.acked_mark) {
                deadline.acked_mark = acked;
                deadline.due = clock::now() + deadline.write_span;
                deadline.timer.expires_at(deadline.due);
                continue;
            }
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

std::uint64_t bytes_acknowledged(asio::ip::tcp::socket& socket) {
    TcpInfoAcked info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(TcpInfoAcked, bytes_acked) + sizeof info.bytes_acked)
        return 0;
    return info.bytes_acked;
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
