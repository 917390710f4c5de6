/*
 * Sends requests to a small sample router behind the guard and checks what comes back: which paths
 * and methods match, how path parameters are decoded, and how replies follow each other on one
 * connection. Each test builds its own router and server, so no state passes between them. Single
 * requests go through a helper, while the tests about framing and reuse hold a connection open and
 * read the replies in the order they were asked for.
 */
#include "serve_fixture.hpp"

#include "http/extract.hpp"
#include "http/guard.hpp"
#include "support/http_client_test.hpp"

#include <gtest/gtest.h>

namespace {

using gf::test::HttpRequestSpec;
using gf::test::http_request;
namespace http = gf::http;

boost::asio::awaitable<http::Response> hello(http::Request&) { co_return http::text_reply(200, "hello"); }
// Replies with the number of body bytes read, which lets a test see that the whole body arrived.
// When reading fails, the error is already a finished response and is returned as it is.
boost::asio::awaitable<http::Response> posted(http::Request& req) {
    auto body = co_await http::read_body(req);
    if (!body) co_return std::move(body.error());
    co_return http::text_reply(200, "got " + std::to_string(body->size()));
}
boost::asio::awaitable<http::Response> named(http::Request& req) {
    auto name = http::path_param(req, "name");
    if (!name) co_return std::move(name.error());
    co_return http::text_reply(200, "name=" + *name);
}

// The path /both is registered once per method, so that its 405 has to merge the two into
// GET,HEAD,POST.
http::Router sample_router() {
    http::Router r;
    r.get("/hello", hello);
    r.post("/submit", posted);
    r.get("/both", hello);
    r.post("/both", posted);
    r.get("/assets/{name}", named);
    r.layer(http::guard);
    return r;
}

TEST(Router, AnswersRegisteredRoutesAndAnEmpty404Otherwise) {
    gf::test::TestServer server(sample_router());
    auto ok = http_request(server.port(), {.target = "/hello"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(ok->header("content-type"), "text/plain; charset=utf-8");

    // Near misses of real routes: a trailing slash, another case, an empty parameter and a
    // parameter of two segments. None of them falls back to the route it resembles.
    for (const char* target : {"/nothing", "/hello/", "/Hello", "/assets/", "/assets/a/b"}) {
        SCOPED_TRACE(target);
        auto missing = http_request(server.port(), {.target = target});
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404u);
        EXPECT_EQ(missing->body, "");
        EXPECT_EQ(missing->header("content-length"), "0");
    }
    auto with_query = http_request(server.port(), {.target = "/hello?x=1"});
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->status, 200u);
}

TEST(Router, WrongMethodGets405WithTheAllowListOfThePath) {
    gf::test::TestServer server(sample_router());
    struct Case {
        std::string method, target, allow;
    };
    const Case cases[] = {
        {"POST", "/hello", "GET,HEAD"},      {"DELETE", "/hello", "GET,HEAD"}, {"OPTIONS", "/hello", "GET,HEAD"},
        {"GET", "/submit", "POST"},          {"HEAD", "/submit", "POST"},      {"PUT", "/both", "GET,HEAD,POST"},
        {"OPTIONS", "/assets/x", "GET,HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpRequestSpec spec{.method = c.method, .target = c.target};
        // The Origin has to carry the server's own port to agree with Host; the guard answers a
        // mismatch on a state-changing method with 403, which would hide the 405.
        spec.headers = {{"Origin", "http://localhost:" + std::to_string(server.port())}};
        auto reply = http_request(server.port(), spec);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 405u);
        EXPECT_EQ(reply->header("allow"), c.allow);
        if (c.method != "HEAD") { EXPECT_EQ(reply->body, ""); }
    }
    // The path is looked up before the method: an unknown path gives 404, with no list of methods
    // to offer.
    auto options_unrouted = http_request(server.port(), {.method = "OPTIONS", .target = "/nothing"});
    ASSERT_TRUE(options_unrouted);
    EXPECT_EQ(options_unrouted->status, 404u);
}

TEST(Router, HeadGivesTheHeadersOfGetWithoutABody) {
    gf::test::TestServer server(sample_router());
    gf::test::HttpConnection c(server.port());
    // Both requests go out in one send, so the second reply directly follows the first in the
    // stream.
    ASSERT_TRUE(c.send(gf::test::request_text(server.port(), {.method = "HEAD", .target = "/hello"}) +
                       gf::test::request_text(server.port(), {.target = "/hello"})));
    // The flag says that this reply answers a HEAD: its content-length of 5 announces bytes that
    // never come, and the reader must not wait for them.
    auto head = c.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-length"), "5");
    EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");
    // The next reply on the same connection starts right after the head: no body was sent.
    auto get = c.read_reply();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, "hello");
}

TEST(Router, PathParametersAreOneDecodedSegment) {
    gf::test::TestServer server(sample_router());
    auto plain = http_request(server.port(), {.target = "/assets/style.css"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "name=style.css");
    // The path is split before it is decoded. %2F therefore stays inside the one segment and
    // becomes a slash only in the value, whereas a literal slash, as in /assets/a/b, finds no
    // route.
    auto encoded = http_request(server.port(), {.target = "/assets/a%20b%2Fc"});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->body, "name=a b/c");
    // The route matches, but %FF decodes to a byte that no UTF-8 text contains, so the 400 comes
    // from reading the parameter in the handler.
    auto bad = http_request(server.port(), {.target = "/assets/%FF"});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400u);
    EXPECT_EQ(bad->body, "Invalid URL: Invalid UTF-8 in `name`");
}

TEST(Router, KeepsTheConnectionForTheNextRequest) {
    gf::test::TestServer server(sample_router());
    gf::test::HttpConnection c(server.port());
    // Each round needs the body before it consumed exactly: a leftover byte of abc would be taken
    // as the start of the next request.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(gf::test::request_text(server.port(), {.method = "POST", .target = "/submit", .body = "abc"})));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "got 3");
    }
}

}  // namespace
