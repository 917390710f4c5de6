/*
 * Turns a configured address text into a listening TCP acceptor. bind_listener drives the work and
 * repeats bind_once while the port is busy. bind_once gets its endpoints either from
 * parse_socket_addr, without a lookup, or from split_host_port and the resolver, then hands them
 * one by one to try_bind until one listens. Failures travel back as BindError, whose
 * address_in_use flag alone decides whether another round is worth waiting for.
 */
#include "core/listener.hpp"

#include "core/os_error.hpp"
#include "core/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace gf::core {
namespace {

using asio::ip::tcp;

// System errors get the server's own wording with the number; other categories, such as the
// resolver's, have numbers of their own, so their message is used as it is.
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

// A port is a decimal number from 0 to 65535, nothing else: the name
// lookup would otherwise take "65536" and bind its value modulo 65536.
std::optional<unsigned short> port_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow value: "65536" passes
        // 6553, reaches 65536 and is refused. Leading zeros are accepted.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

struct HostPort {
    std::string host;
    unsigned short port;
};

// Cuts at the last colon, so "localhost:3000" gives "localhost" and 3000, while ":3000" is refused
// for its empty host. Brackets are stripped because the resolver expects the bare name or address.
std::expected<HostPort, std::string> split_host_port(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("invalid socket address"));
    auto port = port_number(text.substr(colon + 1));
    if (!port) return std::unexpected(std::string("invalid port value"));
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::move(host), *port};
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
    // The option must be set before bind to have an effect. Each step runs only if the one before
    // succeeded, so ec holds the first failure; the local acceptor closes its socket on return.
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
    return acceptor;
}

// addr is only a view, so the caller must keep its text alive until this coroutine finishes.
asio::awaitable<std::expected<tcp::acceptor, BindError>> bind_once(std::string_view addr) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> candidates;
    if (auto ep = parse_socket_addr(addr)) {
        candidates.push_back(*ep);
    } else {
        auto hp = split_host_port(addr);
        if (!hp) co_return std::unexpected(BindError{std::move(hp.error()), false, std::nullopt});
        tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                             tcp::resolver::numeric_service,
                                                             asio::as_tuple(asio::use_awaitable));
        // Lookup failures leave address_in_use false, so bind_listener gives up on them at once.
        if (ec) co_return std::unexpected(BindError{"failed to lookup address information: " + ec.message(), false, std::nullopt});
        for (const auto& r : results) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) co_return std::unexpected(BindError{"could not resolve to any address", false, std::nullopt});
    BindError last;
    for (const auto& ep : candidates) {
        auto bound = try_bind(ex, ep);
        if (bound) co_return std::move(*bound);
        // Each failure overwrites the one before: when no candidate binds, the caller sees the
        // text and the busy state of the last one tried.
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
    auto port = port_number(port_text);
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    return tcp::endpoint(address, *port);
}

// addr is taken by value so that the coroutine owns the text bind_once views across suspensions.
asio::awaitable<std::expected<tcp::acceptor, BindError>> bind_listener(bool wait_for_port, std::string addr) {
    for (int retries = 0;; ++retries) {
        auto attempt = bind_once(addr);
        auto bound = co_await std::move(attempt);
        // The first attempt is not a retry: with port_wait_retries at 60 there are up to 61
        // attempts and 60 pauses, about 15 seconds of waiting. A host name is looked up again each
        // round.
        if (bound || !wait_for_port || !bound.error().address_in_use || retries >= port_wait_retries)
            co_return bound;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace gf::core
