// Peers that hold an HTTP/2 connection's memory by being slow: windows that
// never open, bodies that stop, sockets nobody reads. Deadlines are
// shortened on the server object.
#include "../http/serve_fixture.hpp"
#include "../resident_memory.hpp"
#include "h2_frame_client.hpp"
#include "h2_router.hpp"

#include "http/body_budget.hpp"
#include "http/extract.hpp"
#include "http/h2_connection.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace http = gf::http;
using namespace std::chrono_literals;
using gf::test::H2FrameClient;

struct H2Stalls : ::testing::Test {
    gf::test::TempDir dir{"gf-h2-stalls"};
    std::shared_ptr<gf::test::H2Probe> probe = std::make_shared<gf::test::H2Probe>();
    void SetUp() override {
        probe->file = dir.path() / "one-mib.bin";
        gf::test::write_file(probe->file, std::string(1u << 20, 'f'));
    }
};

bool all_of_streams(const H2FrameClient& c, const std::vector<std::int32_t>& ids,
                    bool (*test)(const H2FrameClient::Stream&)) {
    return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return test(c.streams.at(id)); });
}

TEST_F(H2Stalls, StreamsAZeroWindowHoldsShutKeepNoFileBytesAndAreCutAtTheWriteDeadline) {
    gf::test::TestServer server(gf::test::h2_test_router(probe), {.write_timeout = 500ms});
    const double before = gf::test::resident_mb();
    constexpr int connections = 4;
    std::vector<std::unique_ptr<H2FrameClient>> clients;
    std::vector<std::vector<std::int32_t>> ids(connections);
    for (int c = 0; c < connections; ++c) {
        clients.push_back(std::make_unique<H2FrameClient>(server.port(), H2FrameClient::Options{.initial_window = 0}));
        for (std::uint32_t i = 0; i < http::h2_max_concurrent_streams; ++i) ids[c].push_back(clients[c]->request("GET", "/file"));
    }
    for (int c = 0; c < connections; ++c)
        ASSERT_TRUE(clients[c]->pump([&] { return all_of_streams(*clients[c], ids[c], [](const auto& s) { return s.status == 200; }); }, 5s));
    // Every stream is answered and waits for a window that never opens: a
    // chunk read ahead for each would be 400 x 64 KiB and more.
    const double held = gf::test::resident_mb() - before;
    EXPECT_LT(held, 12.0);
    // Nothing went out on any stream: the connection goes with its streams.
    for (int c = 0; c < connections; ++c) {
        auto& client = *clients[c];
        ASSERT_TRUE(client.pump([&] { return client.closed; }, 5s));
        EXPECT_TRUE(client.goaway);
        for (auto id : ids[c]) EXPECT_TRUE(client.streams[id].body.empty());
    }
}

TEST_F(H2Stalls, OneStreamHeldShutIsResetAloneWhileTheOthersMove) {
    gf::test::TestServer server(gf::test::h2_test_router(probe), {.write_timeout = 400ms});
    H2FrameClient client(server.port(), {.initial_window = 0, .connection_window_increment = 1u << 30});
    auto ticks = client.request("GET", "/ticker");
    client.window_update(ticks, 1u << 30);
    auto held = client.request("GET", "/big");
    ASSERT_TRUE(client.pump([&] { return client.streams[held].reset; }, 5s));
    EXPECT_EQ(client.streams[held].reset_code, NGHTTP2_CANCEL);
    EXPECT_EQ(client.streams[held].status, 200);
    // The ticker kept the connection moving: it stays, and so does the ticker.
    EXPECT_FALSE(client.goaway);
    EXPECT_FALSE(client.streams[ticks].reset);
    const auto seen = client.streams[ticks].body.size();
    EXPECT_GT(seen, 0u);
    EXPECT_TRUE(client.pump([&] { return client.streams[ticks].body.size() > seen; }, 2s));
    auto after = client.request("GET", "/items/next");
    client.window_update(after, 1024);
    ASSERT_TRUE(client.pump([&] { return client.streams[after].ended; }, 5s));
    EXPECT_EQ(client.streams[after].body, "next");
}

TEST_F(H2Stalls, BodiesShareTheConnectionsBudgetAndAreCutAtTheBodyDeadline) {
    gf::test::TestServer server(gf::test::h2_test_router(probe), {.body_timeout = 1500ms, .body_min_rate = 0});
    const double before = gf::test::resident_mb();
    H2FrameClient client(server.port());
    constexpr int streams = 40;
    const std::size_t length = http::body_limit;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < streams; ++i)
        ids.push_back(client.request("POST", "/form", {{"content-length", std::to_string(length)}}, false));
    // Each sends all its window lets it, up to one byte short; stops once no
    // window has opened for a while.
    const std::string piece(16384, 'p');
    std::map<std::int32_t, std::size_t> sent;
    auto last_progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_progress < 300ms) {
        bool moved = false;
        for (auto id : ids) {
            auto& st = client.streams[id];
            std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(st.send_window, client.connection_send_window)));
            std::size_t n = std::min({room, piece.size(), length - 1 - sent[id]});
            if (n == 0) continue;
            client.data(id, std::string_view(piece).substr(0, n));
            sent[id] += n;
            moved = true;
        }
        if (moved) last_progress = std::chrono::steady_clock::now();
        client.pump_for(10ms);
    }
    // Two bodies at most are taken in whole; the rest wait unread, held
    // back by their windows.
    const double held = gf::test::resident_mb() - before;
    EXPECT_LT(held, 20.0);
    ASSERT_TRUE(client.pump([&] { return all_of_streams(client, ids, [](const auto& s) { return s.status != 0 && s.reset; }); }, 5s));
    for (auto id : ids) {
        EXPECT_EQ(client.streams[id].status, 408) << id;
        EXPECT_EQ(client.streams[id].body, "Failed to buffer the request body: request body timed out") << id;
    }
    // The connection itself is still good.
    auto after = client.request("GET", "/items/next");
    ASSERT_TRUE(client.pump([&] { return client.streams[after].ended; }, 5s));
    EXPECT_EQ(client.streams[after].body, "next");
}

// Streams that sent their bodies at full speed and stopped hold the whole
// shared budget, two on each connection; a small body still goes through at
// once, on a connection of its own and on one of the holders'.
TEST_F(H2Stalls, StalledUploadsHoldingTheBudgetNeverStarveASmallBody) {
    auto budget = std::make_shared<http::BodyBudget>(32u << 20);
    gf::test::TestServer server(gf::test::h2_test_router(probe), {.body_budget = budget});
    std::vector<std::unique_ptr<H2FrameClient>> clients;
    std::vector<std::pair<H2FrameClient*, std::int32_t>> uploads;
    const std::size_t length = http::body_limit;
    for (int c = 0; c < 8; ++c) {
        clients.push_back(std::make_unique<H2FrameClient>(server.port()));
        for (int s = 0; s < 2; ++s)
            uploads.emplace_back(clients.back().get(), clients.back()->request(
                                                           "POST", "/form", {{"content-length", std::to_string(length)}}, false));
    }
    const std::string piece(16384, 'p');
    std::map<std::pair<H2FrameClient*, std::int32_t>, std::size_t> sent;
    auto last_progress = std::chrono::steady_clock::now();
    // Until the budget is taken and the windows have stopped opening (a
    // pause of the server's on a busy machine is not the end of them).
    const auto give_up = last_progress + 60s;
    auto holding = [&] { return budget->held() + length > (32u << 20); };
    while (!(holding() && std::chrono::steady_clock::now() - last_progress >= 300ms) &&
           std::chrono::steady_clock::now() < give_up) {
        bool moved = false;
        for (auto& up : uploads) {
            auto& [client, id] = up;
            auto& st = client->streams[id];
            auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(st.send_window, client->connection_send_window)));
            std::size_t n = std::min({room, piece.size(), length - 1 - sent[up]});
            if (n == 0) continue;
            client->data(id, std::string_view(piece).substr(0, n));
            sent[up] += n;
            moved = true;
        }
        if (moved) last_progress = std::chrono::steady_clock::now();
        for (auto& c : clients) c->pump_for(2ms);
    }
    ASSERT_GT(budget->held() + length, 32u << 20) << budget->held();

    H2FrameClient fresh(server.port());
    for (H2FrameClient* client : {&fresh, clients.front().get()}) {
        auto id = client->request("POST", "/form", {{"content-length", "10"}}, false);
        client->data(id, "name=a&x=1", true);
        ASSERT_TRUE(client->pump([&] { return client->streams[id].ended; }, 20s));
        EXPECT_EQ(client->streams[id].status, 200);
        EXPECT_EQ(client->streams[id].body, "10");
    }
    EXPECT_GT(budget->held() + length, 32u << 20) << "the holders were cut for a small body";
}

TEST_F(H2Stalls, ABodyThatTricklesIsCutByTheMinimumRate) {
    gf::test::TestServer server(gf::test::h2_test_router(probe),
                                {.body_timeout = 10s, .body_grace = 300ms, .body_min_rate = 1000});
    H2FrameClient client(server.port());
    auto id = client.request("POST", "/form", {{"content-length", "100"}}, false);
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 99 && client.streams[id].status == 0; ++i) {
        client.data(id, "a");
        client.pump_for(50ms);
    }
    ASSERT_TRUE(client.pump([&] { return client.streams[id].reset; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(client.streams[id].status, 408);
}

// Cut by the server (its FIN or a reset), seen without reading a byte.
bool cut(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

TEST_F(H2Stalls, ASocketNobodyReadsIsClosedAtTheWriteDeadline) {
    // From a reply the kernel's buffers nearly take whole to more than they
    // hold: while nothing is read the kernel still takes a little now and
    // then, which is no progress of the peer's.
    struct Case {
        const char* target;
        int requests;
        std::size_t reply;
    };
    for (const Case& c : {Case{"/file", 1, std::size_t{1} << 20}, Case{"/big", 4, gf::test::big_reply_size}}) {
        SCOPED_TRACE(c.target);
        gf::test::TestServer server(gf::test::h2_test_router(probe), {.write_timeout = 300ms});
        H2FrameClient client(server.port(), {.initial_window = 0x7fffffff,
                                             .connection_window_increment = 0x7fffffff - 65535,
                                             .receive_buffer = 16 * 1024});
        for (int i = 0; i < c.requests; ++i) client.request("GET", c.target);
        // Cut before a byte is read: what the socket holds then is all the
        // client will ever get.
        EXPECT_TRUE(gf::test::eventually([&] { return cut(client.fd()); }));
        EXPECT_TRUE(client.pump([&] { return client.closed; }, 5s));
        EXPECT_LT(client.bytes_received, c.requests * c.reply);
    }
}

H2FrameClient::Options open_windows(int receive_buffer) {
    return {.initial_window = 0x7fffffff, .connection_window_increment = 0x7fffffff - 65535, .receive_buffer = receive_buffer};
}

TEST_F(H2Stalls, ASocketThatStopsBeingReadIsCutOneWriteDeadlineLater) {
    constexpr auto deadline = 1500ms;
    gf::test::TestServer server(gf::test::h2_test_router(probe), {.write_timeout = deadline});
    H2FrameClient client(server.port(), open_windows(16 * 1024));
    for (int i = 0; i < 4; ++i) client.request("GET", "/big");
    // Taken off the socket raw, a little now and then, then never again.
    auto last = std::chrono::steady_clock::now();
    const auto until = last + 700ms;
    std::vector<char> buf(16 * 1024);
    while (std::chrono::steady_clock::now() < until) {
        if (::recv(client.fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(gf::test::eventually([&] { return cut(client.fd()); }, 6s));
    const auto after = std::chrono::steady_clock::now() - last;
    EXPECT_GT(after, deadline - 100ms);
    EXPECT_LT(after, 2 * deadline);  // one deadline, not two
}

TEST_F(H2Stalls, TheIdleGoawayIsFollowedByAResetWhenThePeerNeverTakesWhatIsQueued) {
    // The reply fits in the kernel's buffers, so its stream ends and the
    // connection falls idle with the bytes still queued for the peer.
    gf::test::TestServer server(gf::test::h2_test_router(probe), {.idle_timeout = 200ms, .write_timeout = 600ms});
    H2FrameClient client(server.port(), open_windows(16 * 1024));
    client.request("GET", "/bytes/98304");
    EXPECT_TRUE(gf::test::eventually([&] { return cut(client.fd()); }, 4s));
}

TEST_F(H2Stalls, AFailingHandlerAndAnAmbiguousHostAreAnsweredPlainly) {
    gf::test::TestServer server(gf::test::h2_test_router(probe), {});
    H2FrameClient client(server.port());
    auto failed = client.request("GET", "/throw");
    auto hosts = client.request("GET", "/echo", {{"host", "localhost"}, {"host", "evil.example"}});
    ASSERT_TRUE(client.pump([&] { return client.streams[failed].ended && client.streams[hosts].reset; }, 5s));
    EXPECT_EQ(client.streams[failed].status, 500);
    EXPECT_EQ(client.streams[failed].body, "Internal server error");
    // Two Host fields make the request malformed: the stream is refused
    // before any handler sees it.
    EXPECT_EQ(client.streams[hosts].status, 0);
    EXPECT_EQ(client.streams[hosts].reset_code, NGHTTP2_PROTOCOL_ERROR);
}

}  // namespace
