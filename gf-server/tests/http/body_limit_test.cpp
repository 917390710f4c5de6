/*
 * Tests how request bodies are framed, limited and refused, mostly over raw connections where the
 * test writes the bytes itself. A router with a single POST route answers with the size of the
 * body it read, behind the guard. A counter in that handler shows whether a refused request got as
 * far as a complete body. Refusals are also expected to close the connection, because leftover
 * body bytes must not be read as another request.
 */
#include "serve_fixture.hpp"

#include "http/extract.hpp"
#include "http/guard.hpp"
#include "support/http_client_test.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

namespace http = gf::http;
using gf::test::HttpConnection;

// Shared by all tests in the process, so a test compares it with its own earlier reading and not
// with zero. It is atomic because the handler runs on the server's side while the test thread
// reads it.
std::atomic<int> handler_runs{0};

// read_body yields either the body or a finished error reply, such as the 413 and 400 seen below,
// which is passed on unchanged. The counter moves after a successful read, so a body that failed
// half-way does not count as a run.
boost::asio::awaitable<http::Response> sized(http::Request& req) {
    auto body = co_await http::read_body(req);
    if (!body) co_return std::move(body.error());
    ++handler_runs;
    co_return http::text_reply(200, std::to_string(body->size()));
}

http::Router limited_router() {
    http::Router r;
    r.post("/form", sized);
    r.layer(http::guard);
    return r;
}

// Each line in `extra` must bring its own line end, because the final one added here is the blank
// line that closes the head. The Host carries the real port so that the guard lets the request
// through.
std::string post_head(unsigned short port, const std::string& extra) {
    return "POST /form HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// Fixes the limit as inclusive: body_limit bytes are accepted and body_limit + 1 are not.
TEST(BodyLimit, ABodyOfExactlyTheLimitArrivesWholeAndOneByteMoreIs413) {
    gf::test::TestServer server(limited_router());
    auto whole = gf::test::http_request(server.port(), {.method = "POST", .target = "/form",
                                                        .body = std::string(http::body_limit, 'a')});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200u);
    EXPECT_EQ(whole->body, std::to_string(http::body_limit));

    auto over = gf::test::http_request(server.port(), {.method = "POST", .target = "/form",
                                                       .body = std::string(http::body_limit + 1, 'a')});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413u);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over->header("content-type"), "text/plain; charset=utf-8");
}

TEST(BodyLimit, ADeclaredLengthOverTheLimitIsRefusedBeforeTheBodyIsSent) {
    gf::test::TestServer server(limited_router());
    HttpConnection c(server.port());
    // Only the head goes out: the answer must come without waiting for 3 MB.
    ASSERT_TRUE(c.send(post_head(server.port(), "Content-Length: 3000000\r\n")));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    // The client may still send the announced bytes, and on a connection kept open they would be
    // parsed as the next request.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(c.wait_closed());
}

TEST(BodyLimit, AChunkedBodyIsCutOffOnceItPassesTheLimit) {
    gf::test::TestServer server(limited_router());
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(post_head(server.port(), "Transfer-Encoding: chunked\r\n")));
    // 40 chunks of 64 KiB would be 2.5 MiB; the answer comes while chunks
    // are still to go, so the server never waits for the end of the body.
    std::string chunk = "10000\r\n" + std::string(65536, 'b') + "\r\n";
    // Hex 10000 is 65536, so 33 chunks carry 2,162,688 bytes, and the closing zero chunk is never
    // sent. A server that looked at the size only at the end of the body would not answer at all.
    for (int i = 0; i < 33; ++i) ASSERT_TRUE(c.send(chunk));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
}

TEST(BodyLimit, ABrokenChunkedBodyGives400WithTheTransportMessage) {
    gf::test::TestServer server(limited_router());
    HttpConnection c(server.port());
    // "zz" stands where a hexadecimal chunk size belongs.
    ASSERT_TRUE(c.send(post_head(server.port(), "Transfer-Encoding: chunked\r\n") + "zz\r\nxx\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    // Just the prefix is compared, since the rest is the parser's own wording.
    EXPECT_TRUE(reply->body.starts_with("Failed to buffer the request body: ")) << reply->body;
}

TEST(BodyLimit, AChunkedBodyWhoseLineOrTrailerNeverEndsIsRefusedNotBuffered) {
    gf::test::TestServer server(limited_router());
    // Each goes on far past anything a connection buffers without reaching
    // the end the parser waits for; chunk sizes of one byte keep the body
    // limit out of it.
    const std::string endless(300 * 1024, 'a');
    struct Case {
        const char* what;
        std::string body;
    };
    // In the first case the quote never closes, so the line ends after it belong to the quoted
    // value. The second never finishes its size line. The third has a complete body, but the
    // trailer field after the zero chunk goes on without a line end.
    const Case cases[] = {
        {"unterminated quoted chunk extension", "1;e=\"\r\nx\r\n" + endless},
        {"chunk line without its end", "1;" + endless},
        {"trailer without its end", "1\r\nx\r\n0\r\nX-Trailer: " + endless},
    };
    for (const auto& c : cases) {
        HttpConnection conn(server.port(), std::chrono::seconds(10));
        ASSERT_TRUE(conn.send(post_head(server.port(), "Transfer-Encoding: chunked\r\n") + c.body)) << c.what;
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, 400u) << c.what;
        EXPECT_TRUE(reply->body.starts_with("Failed to buffer the request body: ")) << c.what << ": " << reply->body;
        EXPECT_TRUE(conn.wait_closed()) << c.what;
    }
}

TEST(BodyLimit, OnlyChunkedAloneIsTakenAsATransferCoding) {
    gf::test::TestServer server(limited_router());
    // What follows the head is a chunked body that, if the framing were
    // guessed wrong, would read as a second request of its own.
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    // A complete request in its own right. Were a refused body skipped wrongly, these bytes would
    // be answered as a second request on the same connection.
    const std::string smuggled = "GET /form HTTP/1.1\r\nHost: localhost\r\n\r\n";
    struct Case {
        std::string coding;
        unsigned want;
    };
    // Coding names ignore case, and empty list elements are skipped, so ", chunked" still names
    // chunked alone. Two header lines count as one list, which makes a doubled chunked as wrong as
    // any other pair.
    const Case cases[] = {
        {"Transfer-Encoding: chunked\r\n", 200},
        {"Transfer-Encoding: Chunked\r\n", 200},
        {"Transfer-Encoding: xchunked\r\n", 400},
        {"Transfer-Encoding: chunked, identity\r\n", 400},
        {"Transfer-Encoding: identity\r\n", 400},
        {"Transfer-Encoding: gzip, chunked\r\n", 400},
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: , chunked\r\n", 200},
        // A field that names no coding is not the absence of one.
        {"Transfer-Encoding:\r\n", 400},
        {"Transfer-Encoding: \r\n", 400},
        {"Transfer-Encoding: ,\r\n", 400},
        {"Transfer-Encoding:  , \r\n", 400},
        {"Transfer-Encoding:\t\r\n", 400},
        {"Transfer-Encoding: ,,\r\nTransfer-Encoding: ,\r\n", 400},
    };
    for (const auto& c : cases) {
        HttpConnection conn(server.port());
        ASSERT_TRUE(conn.send(post_head(server.port(), c.coding) + body + smuggled));
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply) << c.coding;
        EXPECT_EQ(reply->status, c.want) << c.coding;
        // "hello" is 5 bytes, so the reply proves the chunks were decoded and the reading stopped
        // at the zero chunk, before the request that follows.
        if (c.want == 200) {
            EXPECT_EQ(reply->body, "5") << c.coding;
            continue;
        }
        // Refused and closed: the body's bytes are never taken as a request.
        EXPECT_EQ(reply->header("connection"), "close") << c.coding;
        EXPECT_TRUE(conn.wait_closed()) << c.coding;
    }
}

TEST(BodyLimit, HeadsWhoseFramingOrSiteIsAmbiguousAre400AndClose) {
    gf::test::TestServer server(limited_router());
    int before = handler_runs.load();
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    // This value alone would pass the guard, so the refusals below come from the doubling or the
    // framing, not from a foreign host.
    const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";
    // Two Host fields are refused even when they are identical, as in the last head: there is no
    // picking of one of them.
    const std::string heads[] = {
        // HTTP/1.0 has no transfer codings: the body's length is unknown.
        "POST /form HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
        "POST /form HTTP/1.1\r\n" + host + "Host: evil.example\r\nContent-Length: 16\r\n\r\n",
        "POST /form HTTP/1.1\r\n" + host + host + "Content-Length: 16\r\n\r\n",
    };
    for (const auto& head : heads) {
        HttpConnection conn(server.port());
        ASSERT_TRUE(conn.send(head + body));
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply) << head;
        EXPECT_EQ(reply->status, 400u) << head;
        EXPECT_EQ(reply->header("connection"), "close") << head;
        EXPECT_TRUE(conn.wait_closed()) << head;
    }
    EXPECT_EQ(handler_runs.load(), before);
}

// The announced 5,000,000 bytes are also over the limit, so a 403 instead of a 413 shows that the
// guard decides before the body is looked at.
TEST(BodyLimit, ARefusedRequestIsAnswered403WithoutItsBodyBeingRead) {
    gf::test::TestServer server(limited_router());
    int before = handler_runs.load();
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(post_head(server.port(), "Origin: http://evil\r\nContent-Length: 5000000\r\n")));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(reply->body, "Cross-origin request refused");
    EXPECT_EQ(handler_runs.load(), before);
}

TEST(BodyLimit, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
    gf::test::TestServer server(limited_router());
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(post_head(server.port(), "Content-Length: 4\r\nExpect: 100-continue\r\n")));
    // The client holds the four bytes back until this interim reply arrives; a server that waited
    // for the body first would leave both sides waiting.
    auto interim = c.read_head(true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    ASSERT_TRUE(c.send("abcd"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "4");

    // Refused by the guard: no 100, just the refusal.
    HttpConnection refused(server.port());
    ASSERT_TRUE(refused.send(post_head(server.port(), "Origin: http://evil\r\nContent-Length: 4\r\nExpect: 100-continue\r\n")));
    // The first head on the wire must already be the 403. A 100 before it would invite a body that
    // nobody is going to read.
    auto first = refused.read_head(true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 403u);
}

}  // namespace
