#include "http/h2_preface.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>

namespace gf::http {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<FirstBytes> read_first_bytes(asio::ip::tcp::socket& socket, async::LatchedNotifier& stop) {
    FirstBytes first;
    std::array<char, 4096> chunk;
    for (;;) {
        if (stop.is_set()) co_return FirstBytes{};
        auto reading = socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) || stop.wait();
        auto got = co_await std::move(reading);
        if (got.index() == 1) co_return FirstBytes{};
        auto [ec, n] = std::get<0>(got);
        if (ec || n == 0) co_return FirstBytes{};
        first.bytes.append(chunk.data(), n);
        std::size_t common = std::min(first.bytes.size(), h2_client_preface.size());
        if (std::string_view(first.bytes).substr(0, common) != h2_client_preface.substr(0, common)) {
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
