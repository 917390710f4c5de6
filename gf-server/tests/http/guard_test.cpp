/*
 * Checks the request guard at two levels: the Host test as a plain function over a table of
 * strings, then the whole guard as a router layer over real HTTP. In the second part the rows
 * share one server, and each becomes a request whose reply tells whether the handler ran or which
 * check refused it. The body matters there, because the refusals share status 403 and differ only
 * in their text.
 */
#include "serve_fixture.hpp"

#include "http/guard.hpp"
#include "support/http_client_test.hpp"

#include <gtest/gtest.h>

namespace {

namespace http = gf::http;
using gf::test::http_request;

TEST(Guard, HostCheckTable) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"localhost:3000", true},
        {"LOCALHOST:3000", true},
        {"localhost", true},
        {"127.0.0.1:3000", true},
        {"[::1]:3000", true},
        {"[::ffff:127.0.0.1]:3000", true},
        {"192.168.1.20:3000", true},
        {"[127.0.0.1]:80", true},
        {"[::1]whatever follows", true},
        {"[2001:db8::1]", true},
        {"localhost.:3000", false},
        {"localhost.localdomain", false},
        {"127.1:3000", false},
        {"127.0.0.01:3000", false},
        {"256.0.0.1", false},
        {"1.2.3.4.5", false},
        {"::1", false},
        {"[fe80::1%eth0]:80", false},
        {"[::ffff:127.0.0.01]", false},
        {"[::1", true},
        {"", false},
        {"evil.example", false},
        {"localhost:3000:4000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(http::host_allowed(c.host), c.allowed);
    }
}

boost::asio::awaitable<http::Response> ok(http::Request&) { co_return http::text_reply(200, "passed"); }

// Headers are a list of pairs rather than a map, so that a row can repeat a name and fix which of
// the two comes first.
struct GuardCase {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
};

TEST(Guard, OriginAndFetchSiteDecideStateChangingMethods) {
    http::Router r;
    r.get("/x", ok);
    r.post("/x", ok);
    r.route("PUT", "/x", ok);
    r.layer(http::guard);
    gf::test::TestServer server(std::move(r));
    // The server listens on an ephemeral port, yet 3000 passes: Origin is compared with the Host
    // header of the same request, not with the port in use.
    const std::string host = "localhost:3000";
    const GuardCase cases[] = {
        {"GET", {{"Host", host}, {"Origin", "http://evil"}, {"sec-fetch-site", "cross-site"}}, 200, "passed"},
        {"HEAD", {{"Host", host}, {"Origin", "http://evil"}}, 200, ""},
        {"POST", {{"Host", host}, {"Origin", "http://localhost:3000"}}, 200, "passed"},
        {"POST", {{"Host", host}, {"Origin", "http://localhost:3000/"}}, 200, "passed"},
        {"POST", {{"Host", host}, {"Origin", "HTTP://LOCALHOST:3000//"}}, 200, "passed"},
        {"POST", {{"Host", "127.0.0.1:3000"}, {"Origin", "http://127.0.0.1:3000"}}, 200, "passed"},
        {"POST", {{"Host", host}, {"Origin", "http://127.0.0.1:3000"}}, 403, "Cross-origin request refused"},
        {"POST", {{"Host", host}, {"Origin", "http://localhost"}}, 403, "Cross-origin request refused"},
        {"POST", {{"Host", host}, {"Origin", "null"}}, 403, "Cross-origin request refused"},
        {"POST", {{"Host", host}, {"Origin", ""}}, 403, "Cross-origin request refused"},
        {"POST", {{"Host", "localhost"}, {"Origin", "http://localhost:3000"}}, 403, "Cross-origin request refused"},
        {"PUT", {{"Host", host}, {"Origin", "http://other:3000"}}, 403, "Cross-origin request refused"},
        {"POST", {{"Host", host}}, 200, "passed"},
        {"POST", {{"Host", host}, {"sec-fetch-site", "cross-site"}}, 403, "Cross-site request refused"},
        {"POST", {{"Host", host}, {"sec-fetch-site", "same-origin"}}, 200, "passed"},
        {"POST", {{"Host", host}, {"sec-fetch-site", "Cross-Site"}}, 200, "passed"},
        {"POST", {{"Host", host}, {"sec-fetch-site", ""}}, 200, "passed"},
        // An Origin that is not text counts as missing; sec-fetch-site decides.
        {"POST", {{"Host", host}, {"Origin", "http://localh\xC3\xB6st:3000"}}, 200, "passed"},
        {"POST", {{"Host", host}, {"Origin", "http://\xC3\xB6"}, {"sec-fetch-site", "cross-site"}}, 403,
         "Cross-site request refused"},
        // Only the first of repeated headers counts.
        {"POST", {{"Host", host}, {"Origin", "http://localhost:3000"}, {"Origin", "http://evil"}}, 200, "passed"},
        {"GET", {{"Host", "localhost.:3000"}}, 403, "Host not allowed"},
        {"GET", {{"Host", "local\xC3\xA9host"}}, 403, "Host not allowed"},
        {"GET", {{"Host", ""}}, 403, "Host not allowed"},
        {"POST", {{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, 403, "Host not allowed"},
    };
    for (const auto& c : cases) {
        std::string trace = c.method;
        for (const auto& [n, v] : c.headers) trace += " | " + n + ": " + v;
        SCOPED_TRACE(trace);
        gf::test::HttpRequestSpec spec{.method = c.method, .target = "/x", .headers = c.headers};
        auto reply = http_request(server.port(), spec);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        if (c.status == 403) { EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8"); }
    }
    // No Host line at all.
    gf::test::HttpRequestSpec bare{.target = "/x", .no_host = true};
    // A missing Host is refused just as an empty one is.
    auto missing = http_request(server.port(), bare);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 403u);
    EXPECT_EQ(missing->body, "Host not allowed");
}

}  // namespace
