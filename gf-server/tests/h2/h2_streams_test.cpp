// Many streams on one connection: served side by side, event streams that
// end by either side, the graceful stop, and the end of a broken connection.
#include "../http/serve_fixture.hpp"
#include "h2_client.hpp"
#include "h2_raw_client.hpp"
#include "h2_router.hpp"

#include "http/h2_preface.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>

namespace {

namespace asio = boost::asio;
using gf::test::H2RawClient;

// Each test gets a fresh probe and server, so the single-use promises and the gather count start
// anew. The order of the fields matters: the router needs the probe, and the port is known only
// once the server exists.
struct H2Streams : ::testing::Test {
    std::shared_ptr<gf::test::H2Probe> probe = std::make_shared<gf::test::H2Probe>();
    gf::test::TestServer server{gf::test::h2_test_router(probe), gf::http::ServeOptions{}, 2};
    unsigned short port = server.port();
};

TEST_F(H2Streams, ConcurrentStreamsOnOneConnectionAreServedSideBySide) {
    constexpr int n = 6;
    // Set before the first request; with the goal still at 0 every handler would answer at once
    // and the test would show nothing.
    probe->gather_goal = n;
    H2RawClient client(port);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(client.get("/gather"));
    auto all_closed = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return client.streams[id].closed; });
    };
    // Longer than the 20 s a handler waits. Were only five of the six inside together, those five
    // would answer 504 within this time and the status check would show it.
    ASSERT_TRUE(client.run(all_closed, std::chrono::seconds(40)));
    std::set<std::string> peers;
    for (auto id : ids) {
        EXPECT_EQ(client.streams[id].status, 200) << id;  // 504 had they been served one after the other
        peers.insert(client.streams[id].body);
    }
    // Each body is the client's port as the server saw it, so a single distinct value means all
    // six shared one connection.
    EXPECT_EQ(peers.size(), 1u);
}

TEST_F(H2Streams, AnEventStreamArrivesAsItIsProducedAndEndsWithTheProducer) {
    auto t = gf::test::fetch(port, {.target = "/events"});
    ASSERT_EQ(t->result, CURLE_OK) << curl_easy_strerror(t->result);
    EXPECT_EQ(t->status(), 200);
    EXPECT_EQ(t->header("content-type"), "text/event-stream");
    EXPECT_EQ(t->header("cache-control"), "no-cache");
    // The length is not known when the headers go out, so none is announced.
    EXPECT_FALSE(t->header("content-length"));
    EXPECT_EQ(t->body, "event: n\ndata: 1\n\nevent: n\ndata: 2\n\nevent: n\ndata: 3\n\n");
}

TEST_F(H2Streams, AStreamResetByTheClientCancelsItsProducerAndKeepsTheConnection) {
    auto ended = probe->ticker_ended.get_future();
    H2RawClient client(port);
    auto events = client.get("/ticker");
    auto& ticks = client.streams[events];
    // The closed check ends the wait at once if the stream fails early; the assertion below then
    // tells the two outcomes apart.
    ASSERT_TRUE(client.run([&] { return ticks.body.find("data: 1\n\n") != std::string::npos || ticks.closed; }));
    ASSERT_FALSE(ticks.closed);
    EXPECT_EQ(ticks.status, 200);
    EXPECT_TRUE(ticks.body.starts_with("event: tick\ndata: 0\n\nevent: tick\ndata: 1\n\n")) << ticks.body;

    client.reset(events);
    // The promise is set when the producer's coroutine ends, so this shows that the reset reached
    // it. The zero wait only polls, which lets the client keep running meanwhile.
    ASSERT_TRUE(client.run([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // A second request on the same client shows that the reset ended one stream and not the
    // connection.
    auto after = client.get("/items/next");
    ASSERT_TRUE(client.run([&] { return client.streams[after].closed; }));
    EXPECT_EQ(client.streams[after].status, 200);
    EXPECT_EQ(client.streams[after].body, "next");
}

TEST_F(H2Streams, AKeepAliveCommentFillsSilence) {
    // Ticks are 20 ms apart and the keep-alive is 5 ms, so silence lasts long enough for a comment
    // between two events. This server shares the fixture's probe, but only it is sent requests
    // here.
    gf::test::TestServer quick(gf::test::h2_test_router(probe),
                               gf::http::ServeOptions{.keep_alive = std::chrono::milliseconds(5)});
    auto ended = probe->ticker_ended.get_future();
    H2RawClient client(quick.port());
    auto events = client.get("/ticker");
    auto& ticks = client.streams[events];
    // A colon directly before a blank line can't come from a tick, whose data line ends in a
    // digit.
    ASSERT_TRUE(client.run([&] { return ticks.body.find(":\n\n") != std::string::npos || ticks.closed; }));
    EXPECT_FALSE(ticks.closed);
    client.reset(events);
    EXPECT_TRUE(client.run([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
}

TEST_F(H2Streams, AGracefulStopFinishesStreamsInFlightThenCloses) {
    auto started = probe->slow_started.get_future();
    H2RawClient client(port);
    auto slow = client.get("/slow");
    auto events = client.get("/ticker");
    // Both streams must be under way before the stop: the slow handler has begun its 300 ms wait
    // and the ticker has delivered an event.
    ASSERT_TRUE(client.run([&] {
        return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               client.streams[events].body.find("data: 0\n\n") != std::string::npos;
    }));
    ASSERT_FALSE(client.streams[slow].closed);

    server.request_stop();
    EXPECT_TRUE(client.run([&] { return client.disconnected; }));
    EXPECT_TRUE(client.goaway);
    EXPECT_TRUE(client.streams[slow].closed);
    // Code 0 is NO_ERROR: the stream ended normally and was not reset.
    EXPECT_EQ(client.streams[slow].error_code, 0u);
    EXPECT_EQ(client.streams[slow].status, 200);
    EXPECT_EQ(client.streams[slow].body, "finished");
    // The event stream is ended properly, not cut off.
    EXPECT_TRUE(client.streams[events].closed);
    EXPECT_EQ(client.streams[events].error_code, 0u);
    // A blank line closes an event, so the last one arrived whole.
    EXPECT_TRUE(client.streams[events].body.ends_with("\n\n")) << client.streams[events].body;
    EXPECT_TRUE(server.wait_finished());
    EXPECT_EQ(server.result(), "");

    // A new connection must fail once the server has finished.
    auto late = gf::test::fetch(port, {.target = "/echo"});
    EXPECT_NE(late->result, CURLE_OK);
}

TEST_F(H2Streams, AnIdleConnectionIsToldToGoAndClosedAtTheStop) {
    H2RawClient client(port);
    auto first = client.get("/echo");
    // The exchange has to be over first, so that the stop finds an open connection with no
    // streams.
    ASSERT_TRUE(client.run([&] { return client.streams[first].closed; }));
    ASSERT_EQ(client.streams[first].status, 200);
    server.request_stop();
    EXPECT_TRUE(client.run([&] { return client.disconnected; }));
    EXPECT_TRUE(client.goaway);
    EXPECT_TRUE(server.wait_finished());
}

TEST_F(H2Streams, AConnectionWithoutExchangesIsToldToGoAfterTheIdleDeadline) {
    gf::http::ServeOptions quick;
    quick.idle_timeout = std::chrono::milliseconds(300);
    gf::test::TestServer idle_server(gf::test::h2_test_router(probe), quick);
    H2RawClient client(idle_server.port());
    auto first = client.get("/echo");
    ASSERT_TRUE(client.run([&] { return client.streams[first].closed; }));
    // The 10 s is only an upper bound; the server should close about 300 ms after the last
    // exchange.
    EXPECT_TRUE(client.run([&] { return client.disconnected; }, std::chrono::seconds(10)));
    EXPECT_TRUE(client.goaway);

    // An open event stream keeps its connection however long it runs.
    H2RawClient follower(idle_server.port());
    auto ticker = follower.get("/ticker");
    auto start = std::chrono::steady_clock::now();
    // One second spans more than three idle deadlines. Here run is expected to give up with its
    // condition unmet, hence the false.
    EXPECT_FALSE(follower.run([&] { return follower.disconnected || follower.goaway; }, std::chrono::seconds(1)));
    // Guards against run returning false early for some other reason, which would leave the idle
    // deadline untested.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(follower.streams[ticker].closed);
    EXPECT_FALSE(follower.streams[ticker].body.empty());
}

// Reads frames until the server closes; the type of every frame seen.
std::vector<int> frames_until_close(asio::ip::tcp::socket& s) {
    std::vector<int> types;
    std::string buf;
    std::array<char, 4096> chunk;
    timeval tv{20, 0};  // a failure guard only: the server closes at once
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        ssize_t n = ::recv(s.native_handle(), chunk.data(), chunk.size(), 0);
        // Zero is the orderly close; a negative result is an error or the 20 s timeout. Either way
        // the frames received so far are still parsed.
        if (n <= 0) break;
        buf.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (buf.size() >= at + 9) {
        // A frame header is 9 bytes: a 24-bit big-endian length, the type, the flags and the
        // stream id. Bytes 00 00 05 04 give length 5 and type 4, so the next header is 14 bytes
        // on. The casts keep bytes from 0x80 up from turning negative where char is signed.
        std::size_t len = (std::size_t(std::uint8_t(buf[at])) << 16) | (std::size_t(std::uint8_t(buf[at + 1])) << 8) |
                          std::uint8_t(buf[at + 2]);
        types.push_back(std::uint8_t(buf[at + 3]));
        at += 9 + len;
    }
    return types;
}

TEST_F(H2Streams, AProtocolErrorEndsTheConnectionWithGoaway) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // A SETTINGS frame must be a multiple of six bytes long.
    std::string bad(gf::http::h2_client_preface);
    // The explicit 9 is needed because the literal starts with a zero byte, where a plain C string
    // would end. The header announces the five bytes appended after it, so the frame is complete
    // and only its length is wrong.
    bad += std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00", 9) + std::string(5, '\0');
    asio::write(s, asio::buffer(bad));
    auto types = frames_until_close(s);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), 7);  // GOAWAY, then the close

    // Fetched over a new connection: the error ended its own connection and the server still
    // answers.
    auto next = gf::test::fetch(port, {.target = "/echo"});
    EXPECT_EQ(next->status(), 200);
}

}  // namespace
