/*
 * Runs a server with two event-stream routes and reads its replies over a real connection, to pin
 * down framing, keep-alives and cancellation. `/finite` sends three events and returns, so the
 * stream ends by itself; `/open` sends one event and then waits until it is cancelled. A `Watched`
 * in each test shares a promise with the `/open` producer, and its future tells the test that the
 * producer's coroutine has ended. The last test calls the formatter directly, without a server.
 */
#include "serve_fixture.hpp"

#include "http/guard.hpp"
#include "support/http_client_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

namespace http = gf::http;
namespace asio = boost::asio;
using gf::test::HttpConnection;

// One event in each shape: name and data, data with a line break plus an id, and data alone. Two
// tests spell out the resulting bytes, so a change here must be made there too.
asio::awaitable<void> three_events(http::EventSink sink) {
    co_await sink.send("status", R"({"event":"status","n":1})");
    http::SseEvent line{.event = "line", .id = "7", .data = "first\nsecond"};
    co_await sink.send(line);
    http::SseEvent plain{.data = "plain"};
    co_await sink.send(plain);
}

asio::awaitable<http::Response> finite(http::Request&) { co_return http::event_stream_reply(three_events); }

// Ends only when cancelled; tells the test when that happened.
struct Watched {
    // Must stay declared before `ended_future`, whose initialiser reads it. A promise gives out
    // its future only once, hence the shared future.
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended_future = ended->get_future().share();
};

asio::awaitable<void> one_then_wait(http::EventSink sink, std::shared_ptr<std::promise<void>> ended) {
    // The destructor fires however the coroutine ends, cancellation included. A promise can be set
    // only once, so a `Watched` serves a single run of `/open`.
    struct Signal {
        std::shared_ptr<std::promise<void>> p;
        ~Signal() { p->set_value(); }
    } on_exit{ended};
    co_await sink.send("hello", "1");
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
}

http::Router stream_router(Watched& w) {
    http::Router r;
    r.get("/finite", finite);
    auto ended = w.ended;
    r.get("/open", [ended](http::Request&) -> asio::awaitable<http::Response> {
        // Captures live in the lambda object, not in the coroutine frame. The outer lambda
        // therefore is no coroutine itself and passes the pointer as a parameter, which the frame
        // copies and keeps across suspension.
        return [](std::shared_ptr<std::promise<void>> e) -> asio::awaitable<http::Response> {
            co_return http::event_stream_reply([e](http::EventSink sink) { return one_then_wait(sink, e); });
        }(ended);
    });
    r.layer(http::guard);
    return r;
}

std::string get_text(unsigned short port, const std::string& target) {
    return gf::test::request_text(port, {.target = target});
}

TEST(EventStream, EventsAreFramedOnePerChunkAndTheStreamEndsWithTheProducer) {
    Watched w;
    gf::test::TestServer server(stream_router(w));
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get_text(server.port(), "/finite")));
    auto head = c.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_EQ(head->header("cache-control"), "no-cache");
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    EXPECT_EQ(c.read_chunk(), "event: status\ndata: {\"event\":\"status\",\"n\":1}\n\n");
    EXPECT_EQ(c.read_chunk(), "event: line\nid: 7\ndata: first\ndata: second\n\n");
    EXPECT_EQ(c.read_chunk(), "data: plain\n\n");
    // The empty chunk is the terminator of the chunked coding, sent once the producer has
    // returned.
    EXPECT_EQ(c.read_chunk(), "");
    EXPECT_TRUE(c.wait_closed());
}

TEST(EventStream, AnHttp10ClientGetsTheEventsUnchunkedEndedByTheClose) {
    Watched w;
    gf::test::TestServer server(stream_router(w));
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send("GET /finite HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    // Read to the close: chunk-size lines would show up in the body.
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("content-type"), "text/event-stream");
    // HTTP/1.0 has no chunked coding and the length is not known beforehand, so only the close can
    // mark the end of the body.
    EXPECT_FALSE(reply->header("transfer-encoding"));
    EXPECT_FALSE(reply->header("content-length"));
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_EQ(reply->body,
              "event: status\ndata: {\"event\":\"status\",\"n\":1}\n\n"
              "event: line\nid: 7\ndata: first\ndata: second\n\n"
              "data: plain\n\n");
}

TEST(EventStream, SilenceIsFilledWithKeepAliveComments) {
    Watched w;
    gf::test::TestServer server(stream_router(w), {.keep_alive = std::chrono::milliseconds(50)});
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(get_text(server.port(), "/open")));
    ASSERT_TRUE(c.read_head());
    EXPECT_EQ(c.read_chunk(), "event: hello\ndata: 1\n\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read_chunk(), ":\n\n");
}

TEST(EventStream, AClientThatLeavesCancelsTheProducer) {
    Watched w;
    gf::test::TestServer server(stream_router(w));
    {
        HttpConnection c(server.port());
        ASSERT_TRUE(c.send(get_text(server.port(), "/open")));
        ASSERT_TRUE(c.read_head());
        EXPECT_EQ(c.read_chunk(), "event: hello\ndata: 1\n\n");
    }
    // The client went away with the scope above. The wait returns as soon as the promise is set;
    // 20 seconds is only the limit for failing.
    EXPECT_EQ(w.ended_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(EventStream, HeadAnswersTheHeadersWithoutRunningTheProducer) {
    Watched w;
    gf::test::TestServer server(stream_router(w));
    auto reply = gf::test::http_request(server.port(), {.method = "HEAD", .target = "/open"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("content-type"), "text/event-stream");
    // A zero wait polls without blocking: timeout means that no producer run has ended.
    EXPECT_EQ(w.ended_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

TEST(EventStream, WireFormatOfFields) {
    EXPECT_EQ(http::format_sse({.event = "done", .data = ""}), "event: done\ndata: \n\n");
    // CR LF counts as one break and a lone CR as another, giving three data lines; counting CR and
    // LF apart would add an empty one after `a`.
    EXPECT_EQ(http::format_sse({.data = "a\r\nb\rc"}), "data: a\ndata: b\ndata: c\n\n");
}

}  // namespace
