#include "core/listener.hpp"

#include "core/os_error.hpp"
#include "core/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>

namespace gf::core {
namespace {

using asio::ip::tcp;

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair{host, std::string(text.substr(colon + 1))};
}

std::expected<tcp::acceptor, boost::system::error_code> try_bind(const asio::any_io_executor& ex,
                                                                 const tcp::endpoint& ep) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) return std::unexpected(ec);
    platform::set_close_on_exec(acceptor.native_handle());
    // Lets a restarted instance bind while the old one's connections linger in
    // TIME_WAIT; it does not allow two listeners on one port.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
}

asio::awaitable<std::expected<tcp::acceptor, BindError>> bind_once(std::string_view addr) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> candidates;
    if (auto ep = parse_socket_addr(addr)) {
        candidates.push_back(*ep);
    } else {
        auto hp = split_host_port(addr);
        if (!hp) co_return std::unexpected(BindError{"invalid socket address", false, std::nullopt});
        tcp::resolver resolver(ex);
        auto [ec, results] =
            co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(BindError{"failed to lookup address information: " + ec.message(), false, std::nullopt});
        for (const auto& r : results) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) co_return std::unexpected(BindError{"could not resolve to any address", false, std::nullopt});
    BindError last;
    for (const auto& ep : candidates) {
        auto bound = try_bind(ex, ep);
        if (bound) co_return std::move(*bound);
        last.text = error_text(bound.error());
        last.address_in_use = bound.error() == asio::error::address_in_use;
        last.busy = last.address_in_use ? std::optional(ep) : std::nullopt;
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    unsigned port = 0;
    auto [p, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (err != std::errc{} || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
        return std::nullopt;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

asio::awaitable<std::expected<tcp::acceptor, BindError>> bind_listener(bool wait_for_port, std::string addr) {
    for (int retries = 0;; ++retries) {
        auto attempt = bind_once(addr);
        auto bound = co_await std::move(attempt);
        if (bound || !wait_for_port || !bound.error().address_in_use || retries >= port_wait_retries)
            co_return bound;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace gf::core
