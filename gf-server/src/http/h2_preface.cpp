/*
 * Reads from a new connection just until its protocol is known, racing each read against the
 * server's stop. What has arrived is compared with the preface over their common length: a
 * difference means HTTP/1.1, a full match HTTP/2, and a shorter match reads on. The bytes read
 * travel back in the result's buffer.
 */
#include "http/h2_preface.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace gf::http {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<FirstBytes> read_first_bytes(asio::ip::tcp::socket& socket, async::LatchedNotifier& stop,
                                             std::size_t limit) {
    FirstBytes first;
    // A limit below first_read_bytes is raised to it, since prepare throws when asked to go past
    // max_size.
    first.bytes.max_size(std::max(limit, first_read_bytes));
    for (;;) {
        if (stop.is_set()) co_return FirstBytes{};
        const std::size_t spare = first.bytes.capacity() - first.bytes.size();
        auto into = first.bytes.prepare(spare > 0 ? spare : first_read_bytes);
        auto reading = socket.async_read_some(into, asio::as_tuple(asio::use_awaitable)) || stop.wait();
        auto got = co_await std::move(reading);
        if (got.index() == 1) co_return FirstBytes{};
        auto [ec, n] = std::get<0>(got);
        if (ec || n == 0) co_return FirstBytes{};
        first.bytes.commit(n);
        std::string_view bytes(static_cast<const char*>(first.bytes.data().data()), first.bytes.size());
        // "PR" matches and stays undecided; "PO" already differs and is http1.
        std::size_t common = std::min(bytes.size(), h2_client_preface.size());
        if (bytes.substr(0, common) != h2_client_preface.substr(0, common)) {
            first.kind = FirstBytes::Kind::http1;
            co_return first;
        }
        if (common == h2_client_preface.size()) {
            first.kind = FirstBytes::Kind::http2;
            co_return first;
        }
    }
}

}  // namespace gf::http
