// Plain exchanges over HTTP/2: the request reaches the application as an
// HTTP/1.1 one would, and every answer the stack gives arrives intact.
#include "../http/serve_fixture.hpp"
#include "h2_client.hpp"
#include "h2_router.hpp"

#include "http/extract.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace http = gf::http;
using gf::test::fetch;
using gf::test::H2Spec;

// The order of the members matters: the probe must exist before the router takes it, and the
// server before its port is asked for. Every test gets its own server, and the probe stays shared
// with the routes for the test to change.
struct H2Requests : ::testing::Test {
    std::shared_ptr<gf::test::H2Probe> probe = std::make_shared<gf::test::H2Probe>();
    gf::test::TestServer server{gf::test::h2_test_router(probe)};
    unsigned short port = server.port();
};

// The /echo route writes out what the handler saw, one name=value per line. The searches include
// the line end, so a longer value with the same beginning would not pass.
TEST_F(H2Requests, RequestFieldsComeFromThePseudoHeaders) {
    auto t = fetch(port, {.target = "/echo?a=1&b=%20", .headers = {"X-Probe: seen", "Cookie: a=1"}});
    ASSERT_EQ(t->result, CURLE_OK) << curl_easy_strerror(t->result);
    EXPECT_EQ(t->http_version(), long(CURL_HTTP_VERSION_2_0));
    EXPECT_EQ(t->status(), 200);
    EXPECT_NE(t->body.find("method=GET\n"), std::string::npos) << t->body;
    // The target keeps its %20 undecoded, and so does the query. Only the path parameter of /items
    // below is decoded, from a%20b to "a b".
    EXPECT_NE(t->body.find("target=/echo?a=1&b=%20\n"), std::string::npos) << t->body;
    EXPECT_NE(t->body.find("path=/echo\n"), std::string::npos) << t->body;
    EXPECT_NE(t->body.find("query=a=1&b=%20\n"), std::string::npos) << t->body;
    EXPECT_NE(t->body.find("host=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << t->body;
    EXPECT_NE(t->body.find("probe=seen\n"), std::string::npos) << t->body;
    EXPECT_NE(t->body.find("cookie=a=1\n"), std::string::npos) << t->body;
    // Only the address is checked, since the client's port differs from run to run.
    EXPECT_NE(t->body.find("peer=127.0.0.1:"), std::string::npos) << t->body;
    EXPECT_EQ(t->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(t->header("content-length"), std::to_string(t->body.size()));
    EXPECT_TRUE(t->header("date"));

    auto item = fetch(port, {.target = "/items/a%20b"});
    EXPECT_EQ(item->status(), 200);
    EXPECT_EQ(item->body, "a b");
}

// The expected statuses also fix the order of the checks: the foreign host asks for /nope, which
// alone would give 404, yet gets 403, so the host is judged before the route is looked up.
TEST_F(H2Requests, TheGuardAndTheRouteTableAnswerAsOverHttp1) {
    struct Case {
        const char* name;
        H2Spec spec;
        long status;
        std::string body;
        std::optional<std::string> allow;
    };
    std::vector<Case> cases = {
        {"unrouted", {.target = "/nope"}, 404, "", std::nullopt},
        {"wrong method", {.method = "POST", .target = "/echo"}, 405, "", "GET,HEAD"},
        {"options", {.method = "OPTIONS", .target = "/form"}, 405, "", "POST"},
        {"foreign host", {.target = "/nope", .headers = {"Host: evil.example"}}, 403, "Host not allowed", std::nullopt},
        {"cross origin",
         {.method = "POST", .target = "/form", .headers = {"Origin: http://evil.example"}, .body = "x=1"},
         403, "Cross-origin request refused", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = fetch(port, c.spec);
        ASSERT_EQ(t->result, CURLE_OK) << c.name << ": " << curl_easy_strerror(t->result);
        EXPECT_EQ(t->http_version(), long(CURL_HTTP_VERSION_2_0)) << c.name;
        EXPECT_EQ(t->status(), c.status) << c.name;
        EXPECT_EQ(t->body, c.body) << c.name;
        // Both sides are optional, so a case with no value demands that the allow field is absent,
        // not merely empty.
        EXPECT_EQ(t->header("allow"), c.allow) << c.name;
    }
}

TEST_F(H2Requests, HeadGivesTheHeadersOfGetWithoutTheBody) {
    auto get = fetch(port, {.target = "/items/abc"});
    auto head = fetch(port, {.method = "HEAD", .target = "/items/abc"});
    ASSERT_EQ(head->result, CURLE_OK) << curl_easy_strerror(head->result);
    EXPECT_EQ(head->status(), 200);
    EXPECT_EQ(head->body, "");
    // HEAD has to announce the length GET would send, here 3 for "abc", although its own body is
    // empty.
    EXPECT_EQ(head->header("content-length"), get->header("content-length"));
    EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");

    // An event stream has no length to announce. That the fetch completes without error shows that
    // HEAD ends the stream after the headers.
    auto events = fetch(port, {.method = "HEAD", .target = "/events"});
    ASSERT_EQ(events->result, CURLE_OK) << curl_easy_strerror(events->result);
    EXPECT_EQ(events->header("content-type"), "text/event-stream");
    EXPECT_EQ(events->body, "");
}

// The /form route answers with the number of bytes it received, so a 200 whose body equals the
// size shows that nothing was lost on the way.
TEST_F(H2Requests, BodiesUpToTheLimitArriveWholeAndLargerOnesGet413) {
    struct Case {
        const char* name;
        std::size_t size;
        bool unsized;
        long status;
        std::string body;
    };
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    // The limit itself is still allowed and one byte more is not. Each side of that edge is tried
    // with a declared length and without one, where the excess can only be found by counting what
    // arrives.
    std::vector<Case> cases = {
        {"empty", 0, false, 200, "0"},
        {"small", 5, false, 200, "5"},
        {"exactly the limit", http::body_limit, false, 200, std::to_string(http::body_limit)},
        {"exactly the limit, no length", http::body_limit, true, 200, std::to_string(http::body_limit)},
        {"declared over the limit", http::body_limit + 1, false, 413, too_large},
        {"streamed past the limit", http::body_limit + 1, true, 413, too_large},
    };
    for (const auto& c : cases) {
        auto t = fetch(port, {.method = "POST", .target = "/form", .body = std::string(c.size, 'a'),
                              .unsized_body = c.unsized});
        // The transfer must succeed even when the upload is refused: the client has to receive the
        // 413 in full, not a broken stream.
        ASSERT_EQ(t->result, CURLE_OK) << c.name << ": " << curl_easy_strerror(t->result);
        EXPECT_EQ(t->status(), c.status) << c.name;
        EXPECT_EQ(t->body, c.body) << c.name;
    }
    // The refused uploads left the server serving.
    EXPECT_EQ(fetch(port, {.target = "/echo"})->status(), 200);
}

TEST_F(H2Requests, AFileBodyArrivesByteExact) {
    gf::test::TempDir dir("gf-h2");
    // 5 MiB and 123 bytes make 5,243,003, far more than a default 65,535-byte window holds and no
    // multiple of a frame size, so the body takes many frames and ends in a short one.
    std::string bytes(5 * 1024 * 1024 + 123, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (char& c : bytes) c = static_cast<char>(gen());
    // The route reads the path from the shared probe, so it has to be set before the first fetch.
    probe->file = dir / "big.bin";
    gf::test::write_file(probe->file, bytes);

    auto whole = fetch(port, {.target = "/file"});
    ASSERT_EQ(whole->result, CURLE_OK) << curl_easy_strerror(whole->result);
    EXPECT_EQ(whole->status(), 200);
    EXPECT_EQ(whole->header("content-length"), std::to_string(bytes.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size, not megabytes of binary
    // data.
    EXPECT_TRUE(whole->body == bytes) << "got " << whole->body.size() << " bytes";

    auto part = fetch(port, {.target = "/file?part"});
    ASSERT_EQ(part->result, CURLE_OK);
    // The part starts at byte 1,000 and is 200,000 bytes long, so a wrong offset shows in the
    // content even when the length is right.
    EXPECT_TRUE(part->body == bytes.substr(1000, 200000)) << "got " << part->body.size() << " bytes";

    auto head = fetch(port, {.method = "HEAD", .target = "/file"});
    EXPECT_EQ(head->header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(head->body, "");
}

// The server has to tell the protocols apart by the first bytes on the connection, so HTTP/1.1 is
// tried with curl, with a raw socket and with the project's own client.
TEST_F(H2Requests, Http1StillWorksOnTheSamePort) {
    auto curl1 = fetch(port, {.target = "/items/x", .http1 = true});
    ASSERT_EQ(curl1->result, CURLE_OK);
    EXPECT_EQ(curl1->http_version(), long(CURL_HTTP_VERSION_1_1));
    EXPECT_EQ(curl1->body, "x");

    // A request shorter than the HTTP/2 preface is not held back waiting for more.
    gf::test::HttpConnection c(port);
    // The request goes to an unknown path because any complete answer will do; the 404 shows that
    // it was parsed and routed.
    ASSERT_TRUE(c.send("GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404u);

    auto post = gf::test::http_request(port, {.method = "POST", .target = "/form", .body = "abc"});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body, "3");
}

}  // namespace
