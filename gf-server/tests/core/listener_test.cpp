/*
 * Tests address parsing, binding a listening socket and probing whether a health endpoint answers
 * on a port, with real sockets on loopback. Port 0 is used to get a free port from the system,
 * which is then read back from the acceptor. The small bind helper runs bind_listener to its end
 * on a local io_context. The probe tests put a one-shot server coroutine on the same io_context as
 * the probe, so both make progress while run_async runs the loop.
 */
#include "core/health_probe.hpp"
#include "core/listener.hpp"

#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio.hpp>

#include <chrono>

namespace gf::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ParseSocketAddr, IpLiteralsOnly) {
    EXPECT_EQ(parse_socket_addr("127.0.0.1:3000"), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 3000));
    EXPECT_EQ(parse_socket_addr("[::1]:8080"), tcp::endpoint(asio::ip::make_address("::1"), 8080));
    EXPECT_EQ(parse_socket_addr("127.0.0.1:65535"), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 65535));
    // Leading zeros are accepted because the value counts and not the number of digits; 0000065536
    // below is refused for its value.
    EXPECT_EQ(parse_socket_addr("127.0.0.1:000080"), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80));
    // Refused are names, missing or too large ports, an IPv6 address without brackets, an IPv4
    // address with them, a trailing space and a plus sign.
    for (const char* bad : {"localhost:3000", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "::1:80",
                            "127.0.0.1:65536", "127.0.0.1:0000065536",
                            "[127.0.0.1]:80", "127.0.0.1:3000 ", "127.0.0.1:+80"})
        EXPECT_FALSE(parse_socket_addr(bad).has_value()) << bad;
}

using Bound = std::expected<tcp::acceptor, BindError>;

// co_spawn needs a default-constructible result, which expected<acceptor> is not.
asio::awaitable<std::optional<Bound>> bind_wrapped(bool wait, std::string addr) {
    // Takes the address by value, so the text lives in the coroutine frame and does not depend on
    // the caller.
    auto op = bind_listener(wait, std::move(addr));
    co_return co_await std::move(op);
}

Bound bind(asio::io_context& io, bool wait, std::string addr) {
    // The optional always holds a value here, because bind_wrapped returns a Bound whether binding
    // worked or not. The acceptor can only be moved, so the result is moved out.
    return std::move(*test::run_async(io, bind_wrapped(wait, std::move(addr))));
}

TEST(BindListener, BindsLiteralAndHostNames) {
    asio::io_context io;
    auto bound = bind(io, false, "127.0.0.1:0");
    ASSERT_TRUE(bound.has_value()) << bound.error().text;
    EXPECT_TRUE(bound->is_open());
    // Close-on-exec keeps the listening socket from being inherited by programs the server starts.
    int flags = ::fcntl(bound->native_handle(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);

    auto by_name = bind(io, false, "localhost:0");
    ASSERT_TRUE(by_name.has_value()) << by_name.error().text;
    EXPECT_TRUE(by_name->local_endpoint().address().is_loopback());
}

TEST(BindListener, Failures) {
    asio::io_context io;
    struct Case {
        const char* addr;
        const char* text_part;
    };
    const Case cases[] = {
        {"nonsense", "invalid socket address"},
        // Out-of-range or malformed ports are refused before any lookup,
        // never bound modulo 65536.
        {"127.0.0.1:65536", "invalid port value"},
        {"127.0.0.1:99999", "invalid port value"},
        {"127.0.0.1:4294967296", "invalid port value"},
        {"[::1]:65536", "invalid port value"},
        {"localhost:65536", "invalid port value"},
        {"no-such-host.invalid:65536", "invalid port value"},
        {"localhost:+80", "invalid port value"},
        {"localhost:-1", "invalid port value"},
        {"localhost:http", "invalid port value"},
        {"localhost:", "invalid port value"},
        {"localhost:3000 ", "invalid port value"},
        {"192.0.2.1:0", "Cannot assign requested address"},
        {"no-such-host.invalid:3000", "failed to lookup address information"},
    };
    for (const auto& c : cases) {
        auto r = bind(io, false, c.addr);
        ASSERT_FALSE(r.has_value()) << c.addr;
        EXPECT_NE(r.error().text.find(c.text_part), std::string::npos) << r.error().text;
        // Callers can tell a busy port from these failures by the flag, without reading the text.
        EXPECT_FALSE(r.error().address_in_use);
    }
}

TEST(BindListener, BusyPortWithoutWaitFailsAtOnce) {
    asio::io_context io;
    // This constructor binds and listens at once, so the port is taken before the second bind
    // tries it.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto addr = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    auto r = bind(io, false, addr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().address_in_use);
    // 98 is the Linux number for EADDRINUSE.
    EXPECT_EQ(r.error().text, "Address already in use (os error 98)");
    ASSERT_TRUE(r.error().busy.has_value());
    EXPECT_EQ(r.error().busy->port(), holder.local_endpoint().port());
}

TEST(BindListener, WaitsForAPortThatFrees) {
    asio::io_context io;
    // Shared with the timer's handler, which closes it later.
    auto holder = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read now, because a closed acceptor has no local endpoint left to ask.
    auto port = holder->local_endpoint().port();
    asio::steady_timer release(io, 600ms);
    // The timer runs on the same loop as the waiting bind. It can fire only if that wait gives
    // control back to the loop; a blocking wait would keep the port busy for good.
    release.async_wait([holder](boost::system::error_code) { holder->close(); });
    auto r = bind(io, true, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->local_endpoint().port(), port);
}

// A one-connection server that reads a request head and answers `reply`
// (nothing at all when it is empty, keeping the connection open).
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string reply) {
    // The acceptor is held by reference and must outlive this coroutine, while the reply is its
    // own copy.
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
    if (reply.empty()) {
        // Five seconds is longer than the one second the probe is given in the silent case, so the
        // probe meets its own time limit and not a closed connection.
        asio::steady_timer hold(socket.get_executor(), 5s);
        // as_tuple hands a cancelled wait back as an error code instead of an exception.
        auto [ec] = co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return;
    }
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_both);
}

std::string http_reply(std::string status, std::string body) {
    // Content-Length is computed from the body, so a reader knows where the reply ends.
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HealthProbe, OnlyAGleanfoldHealthReplyCounts) {
    struct Case {
        const char* name;
        std::string reply;
        bool ours;
    };
    // A reply counts only with status 200, ok set to true and a version that is text; its value
    // does not matter. The 404 case carries a valid body, so the status alone must rule it out.
    const Case cases[] = {
        {"health", http_reply("200 OK", R"({"ok":true,"version":"1.0.0"})"), true},
        {"other version", http_reply("200 OK", R"({"ok":true,"version":"2.3"})"), true},
        {"not ok", http_reply("200 OK", R"({"ok":false,"version":"1.0.0"})"), false},
        {"no version", http_reply("200 OK", R"({"ok":true})"), false},
        {"version not text", http_reply("200 OK", R"({"ok":true,"version":1})"), false},
        {"not json", http_reply("200 OK", "hello"), false},
        {"not found", http_reply("404 Not Found", R"({"ok":true,"version":"1.0.0"})"), false},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n", false},
        {"silent", "", false},
    };
    for (const auto& c : cases) {
        // Each case gets its own io_context, so a server coroutine still holding a silent
        // connection does not carry over into the next case.
        asio::io_context io;
        tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto ep = server.local_endpoint();
        // This only queues the server; it starts to run once run_async below runs the loop.
        asio::co_spawn(io, answer_once(server, c.reply), asio::detached);
        bool ours = test::run_async(io, is_running_instance(ep, 1s));
        EXPECT_EQ(ours, c.ours) << c.name;
    }
}

TEST(HealthProbe, AnyAddressIsAskedOnLoopbackAndNobodyListeningIsNotOurs) {
    asio::io_context io;
    tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = server.local_endpoint().port();
    asio::co_spawn(io, answer_once(server, http_reply("200 OK", R"({"ok":true,"version":"1.0.0"})")),
                   asio::detached);
    EXPECT_TRUE(test::run_async(io, is_running_instance(tcp::endpoint(asio::ip::address_v4::any(), port), 2s)));
    // With the listener closed, the same port must now give a plain false and not an error.
    server.close();
    EXPECT_FALSE(test::run_async(io, is_running_instance(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), 2s)));
}

}  // namespace
}  // namespace gf::core
