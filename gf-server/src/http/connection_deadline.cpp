#include "http/connection_deadline.hpp"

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
        deadline.expired = true;
        deadline.armed = false;
        deadline.timer.expires_at(clock::time_point::max());
        boost::system::error_code cec;
        socket.cancel(cec);
    }
}

void abort_connection(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

}  // namespace gf::http
