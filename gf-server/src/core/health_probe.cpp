/*
 * Makes one short HTTP exchange with the holder of an address and reduces it to yes or no. The
 * address is first turned into one that can be connected to, then a socket is opened, a GET is
 * sent, and the reply is parsed and judged. Network errors arrive as values through as_tuple, so a
 * refused connection, a timeout or a malformed reply gives false and not an exception.
 */
#include "core/health_probe.hpp"

#include "core/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

namespace gf::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

tcp::endpoint loopback_for(tcp::endpoint ep) {
    if (ep.address().is_unspecified())
        ep.address(ep.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                        : asio::ip::address(asio::ip::address_v4::loopback()));
    return ep;
}

bool is_health_reply(const http::response<http::string_body>& res) {
    if (res.result() != http::status::ok) return false;
    boost::system::error_code ec;
    auto v = boost::json::parse(res.body(), ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.as_object();
    auto ok = o.if_contains("ok");
    auto version = o.if_contains("version");
    // The kind is tested before as_bool, which throws on any other kind.
    return ok && ok->is_bool() && ok->as_bool() && version && version->is_string();
}

}  // namespace

asio::awaitable<bool> is_running_instance(tcp::endpoint holder, std::chrono::steady_clock::duration limit) {
    auto target = loopback_for(holder);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    boost::system::error_code oec;
    // Opened here and not by async_connect, so that there is a descriptor to mark before the
    // connection starts.
    stream.socket().open(target.protocol(), oec);
    if (oec) co_return false;
    platform::set_close_on_exec(stream.socket().native_handle());
    stream.expires_after(limit);  // one limit for the whole exchange
    auto [cec] = co_await stream.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;

    http::request<http::empty_body> req(http::verb::get, "/api/health", 11);
    // An IPv6 address needs brackets in the Host header to set it apart from the port, as in
    // [::1]:3000.
    req.set(http::field::host, target.address().is_v6() ? "[" + target.address().to_string() + "]:" +
                                                              std::to_string(target.port())
                                                        : target.address().to_string() + ":" +
                                                              std::to_string(target.port()));
    req.set(http::field::connection, "close");
    auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The holder may be some other program, so a body over 64 KiB ends the read with an error.
    parser.body_limit(64 * 1024);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return false;
    co_return is_health_reply(parser.get());
}

}  // namespace gf::core
