/*
 * Checks what a stop request does to each kind of connection: idle ones close, open event streams
 * are ended, and a request being handled is answered first. The handlers give the tests those
 * states to work with: `/fast` leaves a connection idle, `/slow` keeps one busy, `/stream` stays
 * open, and `/where` reveals the serving thread. The tests bring connections into the wanted
 * state, call `request_stop`, and then expect the closes and the end of the server. A last test
 * starts a child program to see which descriptors it inherits.
 */
#include "serve_fixture.hpp"

#include "http/guard.hpp"
#include "support/http_client_test.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace http = gf::http;
namespace asio = boost::asio;
using gf::test::HttpConnection;

// Global because a handler receives nothing but the request. A test must store a fresh promise
// before it asks for `/slow`: the pointer starts out null, and setting the same promise twice
// throws.
std::shared_ptr<std::promise<void>> slow_started;

asio::awaitable<http::Response> slow(http::Request&) {
    // Signalled before the wait, which leaves the test 300 ms to request the stop while this
    // exchange is still running.
    slow_started->set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return http::text_reply(200, "finished");
}

asio::awaitable<void> quiet_forever(http::EventSink sink) {
    co_await sink.send("hello", "1");
    // Far longer than the test waits, so the stream can end in time only because the stop cancels
    // it.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<http::Response> stream(http::Request&) { co_return http::event_stream_reply(quiet_forever); }
asio::awaitable<http::Response> fast(http::Request&) { co_return http::text_reply(200, "fast"); }

// Answers its query and the thread it ran on, so a test sees where a
// connection is served.
asio::awaitable<http::Response> where(http::Request& req) {
    // A thread id can be printed only through a stream. The reply reads like `2-1 <id>`, and the
    // test splits it at the first space.
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return http::text_reply(200, req.query.value_or("") + " " + id.str());
}

http::Router stop_router() {
    http::Router r;
    r.get("/slow", slow);
    r.get("/stream", stream);
    r.get("/fast", fast);
    r.get("/where", where);
    r.layer(http::guard);
    return r;
}

TEST(GracefulStop, OpenStreamsEndIdleConnectionsCloseAndServeCompletes) {
    gf::test::TestServer server(stop_router());
    HttpConnection idle(server.port());
    ASSERT_TRUE(idle.send(gf::test::request_text(server.port(), {.target = "/fast"})));
    // Reading the whole reply leaves the connection open with nothing outstanding, which is what
    // makes it idle.
    ASSERT_TRUE(idle.read_reply());

    HttpConnection events(server.port());
    ASSERT_TRUE(events.send(gf::test::request_text(server.port(), {.target = "/stream"})));
    ASSERT_TRUE(events.read_head());
    EXPECT_EQ(events.read_chunk(), "event: hello\ndata: 1\n\n");

    server.request_stop();
    EXPECT_EQ(events.read_chunk(), "");  // the stream is ended properly
    EXPECT_TRUE(events.wait_closed());
    EXPECT_TRUE(idle.wait_closed());
    EXPECT_TRUE(server.wait_finished());
    EXPECT_EQ(server.result(), "");
    // The acceptor is closed: nobody answers any more.
    bool refused = false;
    // A refusal may show at different points: connecting may throw, sending may fail, or no reply
    // may come. Each of them counts.
    try {
        HttpConnection late(server.port(), std::chrono::milliseconds(2000));
        refused = !late.send(gf::test::request_text(server.port(), {.target = "/fast"})) || !late.read_reply();
    } catch (const std::exception&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
}

TEST(GracefulStop, AnExchangeInProgressIsFinishedBeforeTheConnectionCloses) {
    slow_started = std::make_shared<std::promise<void>>();
    auto started = slow_started->get_future();
    gf::test::TestServer server(stop_router());
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(gf::test::request_text(server.port(), {.target = "/slow"})));
    // Without this wait the stop could overtake the request, and the connection might be closed as
    // idle instead of being answered.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    server.request_stop();
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "finished");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(server.wait_finished());
}

TEST(GracefulStop, ConnectionsSpreadOverTheLoopsAnswerInOrderAndAllDrain) {
    gf::test::TestServer server(stop_router());  // two connection loops
    std::vector<std::unique_ptr<HttpConnection>> conns;
    std::set<std::string> loop_threads;
    // Earlier connections stay open in `conns` while the next one is made, so all four exist when
    // the stop comes.
    for (int c = 0; c < 4; ++c) {
        auto& conn = *conns.emplace_back(std::make_unique<HttpConnection>(server.port()));
        // Sent at once: the answers come back in order, all from the one
        // thread the connection lives on.
        std::string batch;
        for (int i = 0; i < 3; ++i)
            batch += gf::test::request_text(server.port(),
                                            {.target = "/where?" + std::to_string(c) + "-" + std::to_string(i)});
        ASSERT_TRUE(conn.send(batch));
        std::string thread;
        for (int i = 0; i < 3; ++i) {
            auto reply = conn.read_reply();
            ASSERT_TRUE(reply);
            auto space = reply->body.find(' ');
            ASSERT_NE(space, std::string::npos);
            EXPECT_EQ(reply->body.substr(0, space), std::to_string(c) + "-" + std::to_string(i));
            // The first answer fixes the thread that the other two must name as well.
            if (i == 0) thread = reply->body.substr(space + 1);
            else EXPECT_EQ(reply->body.substr(space + 1), thread);
        }
        loop_threads.insert(thread);
    }
    EXPECT_EQ(loop_threads.size(), 2u);  // handed to the loops in turn

    // An exchange under way on one loop, idle connections on both.
    slow_started = std::make_shared<std::promise<void>>();
    auto started = slow_started->get_future();
    // Connection 1 becomes the busy one; the other three have had all their answers and are idle.
    ASSERT_TRUE(conns[1]->send(gf::test::request_text(server.port(), {.target = "/slow"})));
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    server.request_stop();
    auto reply = conns[1]->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "finished");
    EXPECT_EQ(reply->header("connection"), "close");
    for (auto& conn : conns) EXPECT_TRUE(conn->wait_closed());
    EXPECT_TRUE(server.wait_finished());
    EXPECT_EQ(server.result(), "");
}

// What `ls -l /proc/self/fd` shows in a freshly started program: the
// descriptors it inherited.
std::string inherited_descriptors() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the listing. The copy made onto descriptor 1 does
    // not carry the flag, so the child still has its output.
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/bin/ls", "-l", "/proc/self/fd", nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/ls", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[512];
    // `read` reports the end only when no write end is left open. The parent's own was closed
    // above for that reason; otherwise this loop would hang after `ls` exits.
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Reaps the child only if one was started, and only after its output is drained, so it cannot
    // be stuck on a full pipe.
    if (rc == 0) waitpid(pid, nullptr, 0);
    return text;
}

TEST(GracefulStop, AcceptedConnectionsAreNotInheritedByChildPrograms) {
    gf::test::TestServer server(stop_router());
    HttpConnection c(server.port());
    ASSERT_TRUE(c.send(gf::test::request_text(server.port(), {.target = "/stream"})));
    ASSERT_TRUE(c.read_head());
    // The listening and the accepted socket are open now; neither may reach a child.
    std::string fds = inherited_descriptors();
    // Proves that the listing really ran: an empty text or `pipe failed` contains no `socket:`
    // either and would pass the next check.
    EXPECT_NE(fds.find("/proc/"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

}  // namespace
