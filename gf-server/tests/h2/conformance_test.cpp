// Protocol rows from the HTTP RFCs, over both transports, each on a fresh
// connection to a real server with the request guard and the cache files.
#include "../http/serve_fixture.hpp"
#include "h2_frame_client.hpp"
#include "h2_router.hpp"

#include "http/cache_files.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <functional>

namespace {

namespace http = gf::http;
using namespace std::chrono_literals;
using gf::test::H2FrameClient;
using gf::test::HttpConnection;

// The site that all rows share. The server is declared last and so is destroyed first, while the
// directory it serves still exists.
struct Site {
    gf::test::TempDir dir{"gf-conformance"};
    std::shared_ptr<gf::test::H2Probe> probe = std::make_shared<gf::test::H2Probe>();
    std::unique_ptr<gf::test::TestServer> server;
    Site() {
        std::filesystem::create_directories(dir.path() / "cache");
        gf::test::write_file(dir.path() / "cache" / "a.jpg", "jpeg bytes");
        probe->file = dir.path() / "cache" / "a.jpg";
        // The probe's file is set before the router is built from it, and the cache is mounted
        // before the router is moved into the server.
        http::Router r = gf::test::h2_test_router(probe);
        r.mount("/cache", http::cache_service(dir.path() / "cache"));
        server = std::make_unique<gf::test::TestServer>(std::move(r));
    }
    unsigned short port() const { return server->port(); }
};

// The replies to `bytes` sent at once on one HTTP/1.1 connection.
std::vector<gf::test::HttpReply> exchange(const Site& site, const std::string& bytes, int replies) {
    // The bytes go out in one send, so several requests in them are pipelined. Reading stops at
    // the first missing reply, and the shorter list tells the caller.
    HttpConnection conn(site.port(), 10s);
    EXPECT_TRUE(conn.send(bytes));
    std::vector<gf::test::HttpReply> out;
    for (int i = 0; i < replies; ++i) {
        auto r = conn.read_reply();
        if (!r) break;
        out.push_back(std::move(*r));
    }
    return out;
}

// Checks the replies in order, by status and by a piece of the body; an empty piece leaves the
// body unchecked.
void expect_replies(const Site& site, const std::string& bytes,
                    const std::vector<std::pair<unsigned, std::string>>& want) {
    auto got = exchange(site, bytes, static_cast<int>(want.size()));
    // Must end the function on a mismatch, because the loop indexes got by the length of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].status, want[i].first) << i;
        if (!want[i].second.empty()) { EXPECT_NE(got[i].body.find(want[i].second), std::string::npos) << got[i].body; }
    }
}

// The server ends the connection with GOAWAY carrying `code`.
void expect_goaway(H2FrameClient& c, std::uint32_t code) {
    // Drives the connection until GOAWAY arrives or ten seconds pass. A failed assertion returns
    // from this helper alone, so the caller goes on.
    ASSERT_TRUE(c.pump([&] { return c.goaway; }, 10s));
    EXPECT_EQ(c.goaway_code, code);
}

TEST(Conformance, RowsFromTheRfcs) {
    Site site;
    const std::string host = "Host: localhost\r\n";
    struct Row {
        const char* rule;
        std::function<void()> check;
    };
    // The checks capture the site by reference and open their own connections, so a row that ruins
    // its connection does not disturb the next.
    const Row rows[] = {
        {"RFC 9112 3.2.2: an absolute-form target's authority is the one judged, not Host",
         [&] {
             // The two requests mirror each other: a foreign target with a local Host is refused,
             // and a local target with a foreign Host is served. The second also shows that the
             // user part is dropped from the host.
             expect_replies(site, "GET http://example.com/items/a HTTP/1.1\r\n" + host + "\r\n", {{403, "Host not allowed"}});
             expect_replies(site, "GET http://user@localhost:1/echo HTTP/1.1\r\nHost: example.com\r\n\r\n",
                            {{200, "host=localhost:1\n"}});
         }},
        {"RFC 9112 2.2: an empty line before the request line is ignored",
         [&] {
             expect_replies(site, "\r\nGET /items/a HTTP/1.1\r\n" + host + "\r\n", {{200, "a"}});
             // Content-Length takes just "abc", so the CRLF after it is the empty line standing
             // before the second request.
             expect_replies(site,
                            "POST /form HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc\r\n" +
                                "GET /items/b HTTP/1.1\r\n" + host + "\r\n",
                            {{200, "3"}, {200, "b"}});
         }},
        {"RFC 9110 2.5: a later HTTP/1 minor version is served as 1.1",
         [&] { expect_replies(site, "GET /items/a HTTP/1.2\r\n" + host + "\r\n", {{200, "a"}}); }},
        {"RFC 9112 3.2: a target byte outside visible ASCII is refused",
         [&] { expect_replies(site, "GET /items/a\xff HTTP/1.1\r\n" + host + "\r\n", {{400, ""}}); }},
        {"RFC 9110 13.1.2: If-None-Match * on an existing file is not modified",
         [&] {
             expect_replies(site, "GET /cache/a.jpg HTTP/1.1\r\n" + host + "If-None-Match: *\r\n\r\n", {{304, ""}});
         }},
        {"RFC 9113 5.1.1: HEADERS on a stream id below one used is a connection PROTOCOL_ERROR",
         [&] {
             H2FrameClient c(site.port());
             auto first = c.request_on(5, "GET", "/items/a");
             // Waits for stream 5 to end, so the server has certainly seen it before the lower id
             // 3 arrives.
             ASSERT_TRUE(c.pump([&] { return c.streams[first].ended; }, 10s));
             c.request_on(3, "GET", "/items/b");
             expect_goaway(c, NGHTTP2_PROTOCOL_ERROR);
         }},
        {"RFC 9113 6.9.2: an initial window size that overflows an open stream's window is a connection "
         "FLOW_CONTROL_ERROR",
         [&] {
             H2FrameClient c(site.port());
             auto open = c.request("POST", "/form", {{"content-length", "10"}}, false);
             // A stream window starts at 65535, and this raises it to the maximum of 2147483647.
             // Raising the initial size to 65536 below then adds one to the open stream's window,
             // which overflows it.
             c.window_update(open, 0x7fffffffu - 65535);
             c.pump_for(50ms);
             c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}});
             expect_goaway(c, NGHTTP2_FLOW_CONTROL_ERROR);
             // The overflow came from SETTINGS, which concerns the whole connection, so resetting
             // the one stream would be the wrong answer.
             EXPECT_FALSE(c.streams[open].reset) << "answered by a stream reset";
         }},
    };
    for (const auto& row : rows) {
        // Names the rule in a failure message, as the checks themselves do not.
        SCOPED_TRACE(row.rule);
        row.check();
    }
}

}  // namespace
