// The client's curl work runs on a thread of its own; these cases are about
// the caller's side of it: where a reply resumes the caller, what the client
// leaves of the caller's loop afterwards, and what happens to requests in
// flight when the caller's loop or the client goes away.
#include "gf/client/http_client.hpp"

#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace gf::client;
using gf::test::FakeReply;
using gf::test::FakeUpstream;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::shared_ptr<HttpClient> make_client(asio::io_context& io) {
    auto c = HttpClient::create(io.get_executor(), {});
    if (!c) throw std::runtime_error(c.error().description);
    return *c;
}

std::string refused_origin() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = probe.local_endpoint().port();
    probe.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

void wait_for_requests(const FakeUpstream& up, std::string_view path, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (up.requests_to(path).size() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(up.requests_to(path).size(), n);
}

}  // namespace

TEST(HttpClientCallerLoop, ReplyResumesTheCallerOnItsOwnExecutorWithItsResult) {
    FakeUpstream up;
    up.on("*", "/ok", FakeReply::text("body of ok"));
    FakeReply stall;
    stall.stall = true;
    up.on("*", "/stall", stall);
    const std::string refused = refused_origin();

    struct Seen {
        bool on_executor = false;
        std::optional<std::expected<HttpResponse, HttpError>> result;
    };
    // `cut` races the request against a short timer, which wins.
    auto fetch = [](std::shared_ptr<HttpClient> c, std::string url, bool cut,
                    std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        HttpRequest r;
        r.url = std::move(url);
        auto send = c->send(std::move(r));
        if (cut) {
            asio::steady_timer timer(ex, 100ms);
            auto raced = co_await (std::move(send) || timer.async_wait(asio::use_awaitable));
            if (raced.index() == 0) seen->result = std::get<0>(std::move(raced));
        } else {
            seen->result = co_await std::move(send);
        }
        seen->on_executor = strand ? strand->running_in_this_thread() : true;
    };

    struct Case {
        const char* name;
        bool on_strand;  // two threads on the loop, the caller on a strand of it
        std::string path;
        bool cut;
    };
    const Case cases[] = {
        {"reply", false, up.origin() + "/ok", false},
        {"reply on a strand", true, up.origin() + "/ok", false},
        {"refused connection", false, refused + "/", false},
        {"refused connection on a strand", true, refused + "/", false},
        {"cancelled", false, up.origin() + "/stall", true},
        {"cancelled on a strand", true, up.origin() + "/stall", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        asio::io_context io;
        auto c = make_client(io);
        auto seen = std::make_shared<Seen>();
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> other_thread{false};
        if (k.on_strand) {
            auto strand = asio::make_strand(io.get_executor());
            asio::co_spawn(strand, fetch(c, k.path, k.cut, seen), asio::detached);
            std::thread second([&] { io.run(); });
            io.run();
            second.join();
        } else {
            gf::test::run_async(io, [](auto fetch, std::shared_ptr<HttpClient> c, std::string url, bool cut,
                                       std::shared_ptr<Seen> seen, std::thread::id caller,
                                       std::atomic<bool>& other) -> asio::awaitable<void> {
                co_await fetch(c, std::move(url), cut, seen);
                other = std::this_thread::get_id() != caller;
            }(fetch, c, k.path, k.cut, seen, caller, other_thread));
        }
        EXPECT_TRUE(seen->on_executor);
        EXPECT_FALSE(other_thread) << "resumed on another thread than the loop's";
        if (k.cut) {
            EXPECT_FALSE(seen->result);
            continue;
        }
        ASSERT_TRUE(seen->result);
        if (k.path.ends_with("/ok")) {
            ASSERT_TRUE(*seen->result) << (*seen->result).error().description;
            EXPECT_EQ((*seen->result)->status, 200);
            EXPECT_EQ((*seen->result)->body, "body of ok");
        } else {
            ASSERT_FALSE(*seen->result);
            EXPECT_EQ((*seen->result).error().kind, HttpError::Kind::Connect);
            EXPECT_FALSE((*seen->result).error().description.empty());
        }
    }
}

// The reply counts as work of the caller's loop until it has run there, and
// no longer: a count the client thread dropped afterwards could be the
// loop's last and stop it, after the caller had already restarted it.
TEST(HttpClientCallerLoop, AReplyLeavesTheCallersLoopAsItFoundIt) {
    FakeUpstream up;
    up.on("*", "/ok", FakeReply::text("ok"));
    asio::io_context io;
    for (int i = 0; i < 60; ++i) {
        auto c = make_client(io);
        HttpRequest r;
        r.url = up.origin() + "/ok";
        auto got = gf::test::run_async(io, c->send(std::move(r)));  // stops the loop, then restarts it
        ASSERT_TRUE(got) << got.error().description;
        c.reset();  // waits for the client's thread to be done with the transfer
        ASSERT_FALSE(io.stopped()) << "after request " << i;
    }
}

// Requests still in flight when the caller's loop is shut down (the runtime
// at exit) or when the client goes away (a source dropped).
TEST(HttpClientCallerLoop, RequestsInFlightWhenTheLoopOrTheClientGoes) {
    FakeUpstream up(2);
    FakeReply stall;
    stall.stall = true;
    up.on("*", "/stall", stall);
    FakeReply late = FakeReply::text("late");
    late.delay = 300ms;  // lands after its caller's loop is gone
    up.on("*", "/late", late);
    up.on("*", "/ok", FakeReply::text("ok"));
    constexpr int kEach = 4;

    struct Frames {
        std::atomic<int> alive{0}, resumed{0}, aborted{0};
    };
    // Holds the client as a real caller does (through its source).
    auto fetch = [](std::shared_ptr<HttpClient> c, std::string url, std::shared_ptr<Frames> f) -> asio::awaitable<void> {
        struct Alive {
            std::shared_ptr<Frames> f;
            ~Alive() { --f->alive; }
        } alive{f};
        ++f->alive;
        HttpRequest r;
        r.url = std::move(url);
        auto got = co_await c->send(std::move(r));
        ++f->resumed;
        if (!got && got.error().kind == HttpError::Kind::Aborted) ++f->aborted;
    };

    for (bool loop_first : {true, false}) {
        SCOPED_TRACE(loop_first ? "the loop goes first" : "the client goes first");
        up.clear_requests();
        auto frames = std::make_shared<Frames>();
        auto io = std::make_unique<asio::io_context>();
        auto work = asio::make_work_guard(*io);
        auto c = make_client(*io);
        std::weak_ptr<HttpClient> weak = c;
        // Two threads on the loop, as the runtime has.
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io->run(); });
        for (int i = 0; i < kEach; ++i) {
            for (const char* path : {"/stall", "/late"}) {
                auto coro = fetch(loop_first ? c : std::shared_ptr<HttpClient>(c.get(), [](HttpClient*) {}),
                                  up.origin() + path, frames);
                asio::co_spawn(asio::make_strand(*io), std::move(coro), asio::detached);
            }
        }
        wait_for_requests(up, "/stall", kEach);
        wait_for_requests(up, "/late", kEach);

        if (loop_first) {
            // What the runtime does at exit: stop, join, drop the handlers.
            c.reset();  // the callers' frames now hold the client's last references
            work.reset();
            io->stop();
            for (auto& t : threads) t.join();
            io.reset();
            EXPECT_EQ(frames->alive, 0) << "callers' frames outlive their loop";
            EXPECT_EQ(frames->resumed, 0) << "a caller resumed while its loop shut down";
            EXPECT_TRUE(weak.expired());
            // The late replies land now; nothing may go to the loop that is gone.
            std::this_thread::sleep_for(400ms);
        } else {
            c.reset();  // ends every transfer as cancelled, on the callers' loop
            work.reset();
            for (auto& t : threads) t.join();  // the loop runs out of work once all callers resumed
            EXPECT_EQ(frames->resumed, 2 * kEach);
            EXPECT_EQ(frames->aborted, 2 * kEach);
            EXPECT_EQ(frames->alive, 0);
            io.reset();
        }
    }

    // The client thread is unharmed: a new loop and client work as before.
    asio::io_context io;
    auto c = make_client(io);
    HttpRequest r;
    r.url = up.origin() + "/ok";
    auto got = gf::test::run_async(io, c->send(std::move(r)));
    ASSERT_TRUE(got) << got.error().description;
    EXPECT_EQ(got->body, "ok");
}
