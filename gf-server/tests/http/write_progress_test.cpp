// What the write deadlines count as the peer's progress: the bytes it
// acknowledged, from the kernel's own count or, where the kernel has none,
// from what was sent less what still waits in the send queue.
#include "http/connection_deadline.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = gf::http;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(WriteProgress, AcknowledgedFromTheQueueIsWhatWasSentLessWhatWaits) {
    struct Case {
        std::uint64_t sent;
        std::size_t queued;
        std::uint64_t acked;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1000, 0, 1000},
        {1000, 400, 600},
        {1000, 1000, 0},
        // The FIN of a shut send side sits in the queue as a byte never sent.
        {1000, 1001, 0},
        {std::uint64_t{5} << 32, 1, (std::uint64_t{5} << 32) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.queued) + " queued");
        EXPECT_EQ(http::acknowledged_from_queue(c.sent, c.queued), c.acked);
    }
}

// A connected pair on loopback: the server's end as a socket of ours, the
// peer's as a bare descriptor with a small receive buffer.
struct Pair {
    asio::io_context io;
    tcp::socket server{io};
    int peer = -1;
    Pair() {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rcvbuf = 16 * 1024;
        ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(acceptor.local_endpoint().port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        acceptor.accept(server);
        server.non_blocking(true);
    }
    ~Pair() { ::close(peer); }
    // Writes until the kernel takes no more; the bytes it took.
    std::uint64_t fill() {
        const std::string chunk(64 * 1024, 'w');
        std::uint64_t sent = 0;
        for (;;) {
            ssize_t n = ::send(server.native_handle(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return sent;
            sent += static_cast<std::uint64_t>(n);
        }
    }
};

TEST(WriteProgress, TheQueueGivesTheKernelsOwnCountOnARealConnection) {
    // Where the kernel has the count, the fallback must agree with it,
    // while the peer reads nothing and as it reads.
    Pair p;
    std::uint64_t sent = p.fill();
    ASSERT_GT(sent, 0u);
    auto agree = [&] {
        const std::uint64_t kernel = http::bytes_acknowledged(p.server, 0);
        return kernel > 0 && kernel == http::acknowledged_from_queue(sent, http::unacknowledged(p.server));
    };
    // Acknowledgements arrive a moment after the writes.
    auto settled = [&] { return gf::test::eventually(agree); };
    ASSERT_TRUE(settled());
    // The peer's window is shut: what the kernel took beyond it is not acknowledged.
    EXPECT_GT(http::unacknowledged(p.server), 0u);
    std::vector<char> buf(32 * 1024);
    const std::uint64_t before = http::acknowledged_from_queue(sent, http::unacknowledged(p.server));
    ASSERT_GT(::recv(p.peer, buf.data(), buf.size(), 0), 0);
    sent += p.fill();
    ASSERT_TRUE(settled());
    EXPECT_GT(http::acknowledged_from_queue(sent, http::unacknowledged(p.server)), before);
}

}  // namespace
