// Clients that hold the server's memory by being slow: bodies that stop or
// trickle, replies nobody reads. Every wait is bounded by a deadline of the
// server object, shortened here.
#include "../resident_memory.hpp"
#include "serve_fixture.hpp"

#include "http/body_budget.hpp"
#include "http/extract.hpp"
#include "http/http1_framing.hpp"
#include "http/guard.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace http = gf::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using gf::test::HttpConnection;

constexpr std::size_t large = 8u << 20;
// Reply sizes from one the kernel's socket buffers take at once to one that
// keeps the writer waiting on the peer.
constexpr std::array<std::size_t, 3> reply_sizes{256 * 1024, 760'000, 4u << 20};

asio::awaitable<http::Response> sized(http::Request& req) {
    auto body = co_await http::read_body(req);
    if (!body) co_return std::move(body.error());
    co_return http::text_reply(200, std::to_string(body->size()));
}

// More than a client that reads nothing takes into its receive buffer, less
// than the server's send buffer takes: the reply is written whole and waits
// in the kernel for a peer that never reads it.
constexpr std::size_t queued_reply = 96 * 1024;

asio::awaitable<void> burst(http::EventSink sink) {
    const std::string data(queued_reply, 'q');
    co_await sink.send("x", data);
}

// Answers without reading the body the client is sending.
asio::awaitable<http::Response> queued(http::Request&) { co_return http::text_reply(200, std::string(queued_reply, 'q')); }

asio::awaitable<void> flood(http::EventSink sink, std::shared_ptr<std::promise<void>> ended) {
    struct Signal {
        std::shared_ptr<std::promise<void>> p;
        ~Signal() { p->set_value(); }
    } on_exit{ended};
    const std::string data(64 * 1024, 'e');
    while (co_await sink.send("x", data)) {
    }
}

struct Slow {
    gf::test::TempDir dir{"gf-slow"};
    std::filesystem::path file = dir.path() / "large.bin";
    std::shared_ptr<std::promise<void>> flood_ended = std::make_shared<std::promise<void>>();
    Slow() { gf::test::write_file(file, std::string(large, 'f')); }

    http::Router router() {
        http::Router r;
        r.post("/form", sized);
        r.get("/big", [](http::Request&) -> asio::awaitable<http::Response> {
            return []() -> asio::awaitable<http::Response> { co_return http::text_reply(200, std::string(large, 'b')); }();
        });
        for (std::size_t size : reply_sizes) {
            r.get("/sized/" + std::to_string(size), [size](http::Request&) -> asio::awaitable<http::Response> {
                return [](std::size_t n) -> asio::awaitable<http::Response> {
                    co_return http::text_reply(200, std::string(n, 'k'));
                }(size);
            });
        }
        auto path = file;
        r.get("/file", [path](http::Request&) -> asio::awaitable<http::Response> {
            return [](std::filesystem::path p) -> asio::awaitable<http::Response> {
                int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                http::Response resp;
                resp.body = http::FileBody{std::make_shared<http::OpenFile>(fd), 0, large};
                co_return resp;
            }(path);
        });
        auto ended = flood_ended;
        r.get("/flood", [ended](http::Request&) -> asio::awaitable<http::Response> {
            return [](std::shared_ptr<std::promise<void>> e) -> asio::awaitable<http::Response> {
                co_return http::event_stream_reply([e](http::EventSink sink) { return flood(sink, e); });
            }(ended);
        });
        r.get("/queued", queued);
        r.post("/queued", queued);
        r.get("/burst", [](http::Request&) -> asio::awaitable<http::Response> {
            return []() -> asio::awaitable<http::Response> { co_return http::event_stream_reply(burst); }();
        });
        r.get("/throw", [](http::Request&) -> asio::awaitable<http::Response> {
            return []() -> asio::awaitable<http::Response> {
                throw std::runtime_error("secret detail in /home/someone/.config");
                co_return http::empty_reply(200);
            }();
        });
        r.layer(http::guard);
        return r;
    }
};

int connect_raw(unsigned short port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Drained {
    std::size_t bytes = 0;
    bool closed = false;
};

// Reads everything until the server closes (or resets), for at most `limit`.
Drained drain_until_closed(int fd, std::chrono::milliseconds limit) {
    Drained d;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            d.closed = true;
            return d;
        }
        d.bytes += static_cast<std::size_t>(n);
    }
    return d;
}

std::string post_head(unsigned short port, const std::string& framing) {
    return "POST /form HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + framing + "\r\n";
}

TEST(SlowClients, ABodyThatStopsOrTricklesIsAnswered408AndClosed) {
    struct Case {
        const char* what;
        std::string framing;
        std::string sent_at_once;
        bool trickle;  // then one byte every 50 ms
        http::ServeOptions options;
    };
    // Each byte buys a millisecond beyond the grace: a trickle of one byte
    // per 50 ms falls behind at once, a stopped body when the grace is up.
    const http::ServeOptions paced{.body_timeout = 10s, .body_grace = 300ms, .body_min_rate = 1000};
    const http::ServeOptions bounded{.body_timeout = 600ms, .body_grace = 10s, .body_min_rate = 1};
    const Case cases[] = {
        {"one byte short", "Content-Length: 100\r\n", std::string(99, 'a'), false, paced},
        {"trickled", "Content-Length: 100\r\n", "", true, paced},
        {"chunked, stopped", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", false, paced},
        {"trickled within the rate, past the bound", "Content-Length: 100\r\n", "", true, bounded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Slow slow;
        gf::test::TestServer server(slow.router(), c.options);
        HttpConnection conn(server.port(), 5s);
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(conn.send(post_head(server.port(), c.framing) + c.sent_at_once));
        std::atomic<bool> answered{false};
        std::thread trickler;
        if (c.trickle)
            trickler = std::thread([&] {
                for (int i = 0; i < 99 && !answered.load(); ++i) {
                    if (!conn.send("a")) break;
                    std::this_thread::sleep_for(50ms);
                }
            });
        auto reply = conn.read_reply();
        answered = true;
        if (trickler.joinable()) trickler.join();
        ASSERT_TRUE(reply);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_EQ(reply->status, 408u);
        EXPECT_EQ(reply->body, "Failed to buffer the request body: request body timed out");
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(conn.wait_closed());
    }
}

TEST(SlowClients, ABodyThatKeepsPaceIsNotCut) {
    Slow slow;
    gf::test::TestServer server(slow.router(),
                                {.body_timeout = 10s, .body_grace = 300ms, .body_min_rate = 1000});
    HttpConnection conn(server.port(), 5s);
    // Four parts 200 ms apart: the grace alone would be over before the
    // third, but every part buys far more time than it takes.
    const std::string part(512 * 1024, 'p');
    ASSERT_TRUE(conn.send(post_head(server.port(), "Content-Length: " + std::to_string(4 * part.size()) + "\r\n")));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(conn.send(part));
        std::this_thread::sleep_for(200ms);
    }
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, std::to_string(4 * part.size()));
}

TEST(SlowClients, StalledLargeBodiesAreCutAndTheirMemoryGoesBack) {
    Slow slow;
    // Room for all of them at once, and time enough for every body to be in
    // before the cut, however slowly a loaded machine moves 80 MB.
    gf::test::TestServer server(slow.router(), {.body_timeout = 6s, .body_min_rate = 0, .server_body_budget = 128u << 20});
    const double before = gf::test::resident_mb();
    constexpr int clients = 40;
    const std::string short_body(http::body_limit - 1, 's');
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<HttpConnection>(server.port(), 20s));
        ASSERT_TRUE(conns.back()->send(
            post_head(server.port(), "Content-Length: " + std::to_string(http::body_limit) + "\r\n") + short_body));
    }
    // Every body is in, one byte short of its length.
    ASSERT_TRUE(gf::test::eventually([&] { return gf::test::resident_mb() > before + 50; }, 6s))
        << "before " << before << " MB, now " << gf::test::resident_mb() << " MB";
    for (auto& c : conns) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 408u);
        EXPECT_TRUE(c->wait_closed());
    }
    EXPECT_TRUE(gf::test::eventually([&] { return gf::test::resident_mb() < before + 25; }, 30s))
        << "before " << before << " MB, now " << gf::test::resident_mb() << " MB";
}

// Uploads sent at full speed and then stopped hold the whole shared budget;
// other bodies still go through: a small one at once, from the room kept
// for small bodies while every holder still holds, and a larger one once the
// stalled holders are cut to make room for it.
TEST(SlowClients, StalledUploadsHoldingTheBudgetNeverStarveAnotherBody) {
    Slow slow;
    auto budget = std::make_shared<http::BodyBudget>(32u << 20);
    gf::test::TestServer server(slow.router(), {.body_budget = budget});
    const std::string short_body(http::body_limit - 1, 's');
    std::vector<std::unique_ptr<HttpConnection>> holders;
    for (int i = 0; i < 16; ++i) {
        holders.push_back(std::make_unique<HttpConnection>(server.port(), 30s));
        ASSERT_TRUE(holders.back()->send(
            post_head(server.port(), "Content-Length: " + std::to_string(http::body_limit) + "\r\n") + short_body));
    }
    ASSERT_TRUE(gf::test::eventually([&] { return budget->held() + http::body_limit > (32u << 20); }, 60s))
        << budget->held();

    auto small = gf::test::http_request(server.port(), {.method = "POST", .target = "/form", .body = "name=a&x=1"});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200u);
    EXPECT_EQ(small->body, "10");
    EXPECT_GT(budget->held() + http::body_limit, 32u << 20) << "the holders were cut for a small body";

    const std::string medium(1u << 20, 'm');
    auto larger = gf::test::http_request(server.port(), {.method = "POST", .target = "/form", .body = medium});
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->status, 200u);
    EXPECT_EQ(larger->body, std::to_string(medium.size()));
}

// Heads left unfinished hold a small buffer each; only a few at a time get
// a buffer large enough for a big head, from the server's head budget, and
// the others are refused at once, while a normal request is served
// throughout and a large head is served again once the holders are gone.
TEST(SlowClients, ManyUnfinishedHeadsHoldLittleAndLargeOnesShareABoundedBudget) {
    Slow slow;
    auto heads = std::make_shared<http::BodyBudget>(http::BodyBudget::Limits{
        .capacity = 8 * http::large_head_buffer, .floor = 0, .floor_reserve = 0});
    gf::test::TestServer server(slow.router(), {.head_timeout = 3s, .head_budget = heads});
    constexpr int clients = 200;
    const std::string unfinished = "GET /big HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(63 * 1024, 'h') + "\r\n";
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<HttpConnection>(server.port(), 10s));
        ASSERT_TRUE(conns.back()->send(unfinished));
    }
    auto normal = gf::test::http_request(server.port(), {.target = "/big"});
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->status, 200u);
    EXPECT_LE(heads->held(), 8 * http::large_head_buffer);
    int refused = 0, timed_out = 0;
    for (auto& c : conns) {
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        if (r->status == 431) ++refused;
        else if (r->status == 408) ++timed_out;
        else ADD_FAILURE() << r->status;
    }
    EXPECT_GE(refused, clients - 8 - timed_out);
    EXPECT_TRUE(gf::test::eventually([&] { return heads->held() == 0; }, 60s)) << heads->held();
    auto large = gf::test::http_request(server.port(), {.target = "/big", .headers = {{"X-Pad", std::string(60 * 1024, 'p')}}});
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200u);
}

// What the heap hands out, from the threads' arenas and mapped on its own.
std::size_t heap_in_use() {
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(SlowClients, BodiesThatStopFarShortOfTheirLengthHoldOnlyWhatArrived) {
    Slow slow;
    gf::test::TestServer server(slow.router(), {.body_timeout = 10s, .body_min_rate = 0, .server_body_budget = 128u << 20});
    constexpr int clients = 20;
    const std::string part(32 * 1024, 's');
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<HttpConnection>(server.port(), 5s));
        ASSERT_TRUE(conns.back()->send(
            post_head(server.port(), "Content-Length: " + std::to_string(http::body_limit) + "\r\n") + part));
    }
    // well inside the body timeout
    EXPECT_TRUE(gf::test::eventually([&] { return heap_in_use() >= before + clients * part.size(); }, 8s));
    std::this_thread::sleep_for(300ms);  // room for any growth beyond what arrived
    // Buffers sized by the declared lengths would be 40 MB.
    const auto held = static_cast<double>(heap_in_use()) - static_cast<double>(before);
    EXPECT_LT(held, clients * 512.0 * 1024) << held / 1e6 << " MB";
}

// Cut by the server (its FIN or a reset), seen without reading a byte.
bool cut(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

TEST(SlowClients, AClientThatReadsNothingIsCutAtTheWriteDeadline) {
    for (const char* target : {"/big", "/file", "/flood"}) {
        SCOPED_TRACE(target);
        Slow slow;
        gf::test::TestServer server(slow.router(), {.write_timeout = 300ms});
        int fd = connect_raw(server.port(), 16 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        // Cut without the client reading a byte; what the socket holds by
        // then is all the client will ever get.
        EXPECT_TRUE(gf::test::eventually([&] { return cut(fd); }));
        auto got = drain_until_closed(fd, 5s);
        ::close(fd);
        EXPECT_TRUE(got.closed);
        EXPECT_LT(got.bytes, large);
        if (std::string_view(target) == "/flood") {
            EXPECT_EQ(slow.flood_ended->get_future().wait_for(3s), std::future_status::ready);
        }
    }
}

TEST(SlowClients, AReplyThePeerNeverReadsIsCutAtTheWriteDeadline) {
    // Also while the idle deadline is far off: the kept-alive wait looks
    // for bytes still unread only after a while, and must still find them.
    for (auto idle : {300ms, 60000ms})
    for (std::size_t size : reply_sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes, idle deadline " + std::to_string(idle.count()) + " ms");
        Slow slow;
        gf::test::TestServer server(slow.router(), {.idle_timeout = idle, .write_timeout = 300ms});
        int fd = connect_raw(server.port(), 16 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /sized/" + std::to_string(size) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        // However much of it the kernel took, only a cut the client sees
        // without reading a byte shows that the server gave up on it.
        EXPECT_TRUE(gf::test::eventually([&] { return cut(fd); }, 3s));
        ::close(fd);
    }
}

TEST(SlowClients, AKeptAliveConnectionQuietPastItsFirstLookServesWhatComesNext) {
    // A 200 ms write deadline looks at a quiet connection after 25 ms; from
    // then on it waits for bytes with its buffers given up, and whatever
    // comes must be read as if it had never waited.
    auto form = [](const std::string& extra) {
        return "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
               "Content-Length: 11\r\n\r\nname=absent";
    };
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent with a quiet spell before each
        int replies;
    };
    const Case cases[] = {
        {"a whole request", {form("")}, 1},
        {"a request that pauses after its first byte", {"P", form("").substr(1)}, 1},
        {"a head larger than the small buffer", {form("X-Pad: " + std::string(6 * 1024, 'p') + "\r\n")}, 1},
        {"two requests at once", {form("") + form("")}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Slow slow;
        gf::test::TestServer server(slow.router(), {.idle_timeout = 60s, .write_timeout = 200ms});
        HttpConnection conn(server.port(), 10s);
        ASSERT_TRUE(conn.send(form("")));
        auto first = conn.read_reply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "11");
        for (const auto& piece : c.pieces) {
            std::this_thread::sleep_for(150ms);
            ASSERT_TRUE(conn.send(piece));
        }
        for (int i = 0; i < c.replies; ++i) {
            auto next = conn.read_reply();
            ASSERT_TRUE(next) << "reply " << i;
            EXPECT_EQ(next->status, 200u);
            EXPECT_EQ(next->body, "11");
        }
    }
    // A peer that leaves while the connection waits so is seen to go.
    Slow slow;
    gf::test::TestServer server(slow.router(), {.idle_timeout = 60s, .write_timeout = 200ms});
    int fd = connect_raw(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, form("")));
    std::this_thread::sleep_for(150ms);
    ::shutdown(fd, SHUT_WR);
    auto drained = drain_until_closed(fd, 5000ms);
    ::close(fd);
    EXPECT_TRUE(drained.closed);
    EXPECT_GT(drained.bytes, 0u);
}

TEST(SlowClients, AReplyReadSlowlyButSteadilyIsNotCut) {
    constexpr std::size_t size = reply_sizes[1];
    Slow slow;
    gf::test::TestServer server(slow.router(), {.idle_timeout = 300ms, .write_timeout = 300ms});
    int fd = connect_raw(server.port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /sized/" + std::to_string(size) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // 64 KiB every 100 ms: each deadline sees the peer take more.
    std::size_t got = 0;
    std::vector<char> buf(64 * 1024);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got < size && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        std::size_t step = 0;
        while (step < buf.size()) {
            ssize_t n = ::recv(fd, buf.data() + step, buf.size() - step, MSG_DONTWAIT);
            if (n <= 0) break;
            step += static_cast<std::size_t>(n);
        }
        if (step == 0 && cut(fd)) break;
        got += step;
    }
    ::close(fd);
    EXPECT_GT(got, size);  // the head and the whole body
}

// Reads a little now and then for `span`, then stops for good; the time of
// the last read that got bytes.
std::chrono::steady_clock::time_point read_then_stop(int fd, std::chrono::milliseconds span) {
    auto last = std::chrono::steady_clock::now();
    const auto until = last + span;
    std::vector<char> buf(16 * 1024);
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

// How long after `from` the server cut the connection; none within `limit`.
std::optional<std::chrono::milliseconds> cut_after(int fd, std::chrono::steady_clock::time_point from,
                                                   std::chrono::milliseconds limit) {
    if (!gf::test::eventually([&] { return cut(fd); }, limit)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}

TEST(SlowClients, AClientThatStopsReadingIsCutOneWriteDeadlineLater) {
    // The peer took bytes until a moment ago: the deadline counts from its
    // last progress, not from when the write began to wait.
    constexpr auto deadline = 1500ms;
    for (const char* target : {"/file", "/big"}) {
        SCOPED_TRACE(target);
        Slow slow;
        gf::test::TestServer server(slow.router(), {.write_timeout = deadline});
        int fd = connect_raw(server.port(), 16 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        const auto stopped = read_then_stop(fd, 700ms);
        auto after = cut_after(fd, stopped, 6s);
        ::close(fd);
        ASSERT_TRUE(after);
        EXPECT_GT(*after, deadline - 100ms);
        EXPECT_LT(*after, 2 * deadline);  // one deadline, not two
    }
}

TEST(SlowClients, AClosingConnectionWhoseLastBytesThePeerNeverTakesIsResetAtTheWriteDeadline) {
    // Each reply fits in the kernel's buffers, so it counts as written and
    // the connection closes; the bytes wait there for a peer that never
    // reads them, and a graceful close would leave them for minutes.
    struct Case {
        const char* what;
        std::string request;
    };
    const std::string body_head =
        "POST /queued HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b');
    const Case cases[] = {
        {"Connection: close", "GET /queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0", "GET /queued HTTP/1.0\r\nHost: localhost\r\n\r\n"},
        {"an event stream that ended", "GET /burst HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"an HTTP/1.0 event stream that ended", "GET /burst HTTP/1.0\r\nHost: localhost\r\n\r\n"},
        {"a body left unread, lingering", body_head},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Slow slow;
        gf::test::TestServer server(slow.router(), {.idle_timeout = 60s, .write_timeout = 500ms});
        int fd = connect_raw(server.port(), 16 * 1024);
        ASSERT_GE(fd, 0);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_all(fd, c.request));
        // The lingering close takes in the unread body for two seconds first.
        auto after = cut_after(fd, sent, 5s);
        ::close(fd);
        EXPECT_TRUE(after);
    }
}

TEST(SlowClients, AStopDoesNotWaitOnTheLastBytesOfAClosingConnection) {
    Slow slow;
    gf::test::TestServer server(slow.router(), {.write_timeout = 30s});
    int fd = connect_raw(server.port(), 16 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // The reply is on its way, its last bytes queued for a client that never reads.
    ASSERT_TRUE(gf::test::eventually([&] {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
    server.request_stop();
    EXPECT_TRUE(server.wait_finished(3s));
    ::close(fd);
}

TEST(SlowClients, AClosingReplyReadSlowlyArrivesWholeAndEndsCleanly) {
    Slow slow;
    gf::test::TestServer server(slow.router(), {.idle_timeout = 300ms, .write_timeout = 300ms});
    for (const char* request : {"GET /queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                "GET /burst HTTP/1.0\r\nHost: localhost\r\n\r\n"}) {
        SCOPED_TRACE(request);
        int fd = connect_raw(server.port(), 4 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, request));
        // 8 KiB every 100 ms: slower than the close's wait looks, steadier
        // than its deadline.
        std::size_t got = 0;
        bool clean_end = false;
        std::vector<char> buf(8 * 1024);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) {
                clean_end = true;
                break;
            }
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        EXPECT_TRUE(clean_end);
        EXPECT_GT(got, queued_reply);
    }
}

TEST(SlowClients, AHandlerFailureIsAnsweredWithAGenericText) {
    Slow slow;
    gf::test::TestServer server(slow.router());
    auto reply = gf::test::http_request(server.port(), {.target = "/throw"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500u);
    EXPECT_EQ(reply->body, "Internal server error");
}

}  // namespace
