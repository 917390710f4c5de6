// Many transfers sharing one client: each gets its own bytes, and one
// cancelled among running ones leaves the rest untouched.
#include "gf/async/notifier.hpp"
#include "gf/client/http_client.hpp"

#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

using namespace gf::client;
using gf::test::FakeReply;
using gf::test::FakeUpstream;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The body for /n/<i>: its length and fill both depend on i, so a reply
// delivered to the wrong request or cut short shows.
std::string body_for(int i) {
    static constexpr std::size_t sizes[] = {1, 700, 16 * 1024, 256 * 1024, 1024 * 1024 + 3};
    std::string b(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
    b.replace(0, std::min(b.size(), std::to_string(i).size()), std::to_string(i).substr(0, b.size()));
    return b;
}

int index_of(const std::string& path) { return std::stoi(path.substr(path.rfind('/') + 1)); }

struct Results {
    std::vector<std::optional<std::string>> bodies;
    std::mutex mu;  // lanes may end on several threads
    std::vector<std::string> errors;
};

asio::awaitable<void> fetch_range(std::shared_ptr<HttpClient> c, std::string origin, std::shared_ptr<std::atomic<int>> next,
                                  int total, std::shared_ptr<Results> out) {
    while (true) {
        int i = next->fetch_add(1);
        if (i >= total) co_return;
        HttpRequest r;
        r.url = origin + "/n/" + std::to_string(i);
        auto url = r.url;
        auto got = co_await c->send(std::move(r));
        if (got && got->status == 200)
            out->bodies[i] = std::move(got->body);
        else {
            std::lock_guard lock(out->mu);
            out->errors.push_back(url + ": " + (got ? std::to_string(got->status) : got.error().description));
        }
    }
}

asio::awaitable<void> fetch_all(std::shared_ptr<HttpClient> c, std::string origin, int total, int lanes,
                                std::shared_ptr<Results> out) {
    auto ex = co_await asio::this_coro::executor;
    auto next = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(lanes);
    // The lanes end on whichever thread runs the loop, possibly while this
    // frame resumes on another: the latch takes a set from any thread, and the
    // last lane holds it until its set is done.
    auto done = std::make_shared<gf::async::LatchedNotifier>();
    for (int l = 0; l < lanes; ++l)
        asio::co_spawn(ex, fetch_range(c, origin, next, total, out), [left, done](std::exception_ptr) {
            if (--*left == 0) done->set();
        });
    auto all_ended = done->wait();
    co_await std::move(all_ended);
}

}  // namespace

TEST(HttpClientConcurrency, ParallelTransfersEachGetTheirOwnBytes) {
    struct Case {
        const char* name;
        int total;
        int lanes;
        int server_threads;
        std::chrono::milliseconds delay;  // replies that land after curl has started waiting
        int caller_threads = 1;           // requests start on each caller's own thread
    };
    const Case cases[] = {
        {"one lane, reused connection", 30, 1, 1, 0ms},
        {"ten lanes", 120, 10, 2, 0ms},
        {"many lanes, one server thread", 80, 24, 1, 0ms},
        {"ten lanes, delayed replies", 40, 10, 2, 20ms},
        {"ten lanes, callers on four threads", 200, 10, 2, 0ms, 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeUpstream up(k.server_threads);
        up.fallback([delay = k.delay](const gf::test::RecordedRequest& r) {
            auto reply = FakeReply::text(body_for(index_of(r.path)));
            reply.delay = delay;
            return reply;
        });
        asio::io_context io;
        HttpClientOptions o;
        o.request_timeout = 60s;  // only a guard against a transfer that never ends
        auto c = HttpClient::create(io.get_executor(), o);
        ASSERT_TRUE(c);
        auto out = std::make_shared<Results>();
        out->bodies.resize(k.total);
        gf::test::run_async(io, fetch_all(*c, up.origin(), k.total, k.lanes, out), k.caller_threads);
        EXPECT_TRUE(out->errors.empty()) << out->errors.front();
        for (int i = 0; i < k.total; ++i) {
            ASSERT_TRUE(out->bodies[i]) << "no reply for " << i;
            EXPECT_TRUE(*out->bodies[i] == body_for(i)) << "wrong bytes for " << i << " (" << out->bodies[i]->size()
                                                        << " bytes)";
        }
    }
}

TEST(HttpClientConcurrency, CancelledTransferDoesNotDisturbTheOthers) {
    FakeUpstream up(2);
    FakeReply stall;
    stall.stall = true;
    up.on("*", "/stall", stall);
    up.fallback([](const gf::test::RecordedRequest& r) {
        auto reply = FakeReply::text(body_for(index_of(r.path)));
        reply.delay = 5ms;
        return reply;
    });
    asio::io_context io;
    auto c = *HttpClient::create(io.get_executor(), {});
    constexpr int kTotal = 60;
    auto out = std::make_shared<Results>();
    out->bodies.resize(kTotal);
    auto cancelled = std::make_shared<int>(-1);

    auto stalled = [](std::shared_ptr<HttpClient> c, std::string url, std::shared_ptr<int> index) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(150ms);
        HttpRequest r;
        r.url = std::move(url);
        auto send = c->send(std::move(r));
        auto wait = timer.async_wait(asio::use_awaitable);
        auto raced = co_await (std::move(send) || std::move(wait));
        *index = static_cast<int>(raced.index());
    };
    auto both = [](asio::awaitable<void> a, asio::awaitable<void> b) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (std::move(a) && std::move(b));
    };
    // Two threads on the io_context: the callers resume on either while curl runs on the client's own.
    gf::test::run_async(io, both(stalled(c, up.origin() + "/stall", cancelled), fetch_all(c, up.origin(), kTotal, 6, out)),
                        2);

    EXPECT_EQ(*cancelled, 1);  // the timer won: the stalled transfer was cut off
    EXPECT_TRUE(out->errors.empty()) << out->errors.front();
    for (int i = 0; i < kTotal; ++i) {
        ASSERT_TRUE(out->bodies[i]) << "no reply for " << i;
        EXPECT_TRUE(*out->bodies[i] == body_for(i)) << "wrong bytes for " << i;
    }
}

namespace {

struct OpenedFile {
    int fd;
    dev_t dev;
    ino_t ino;
};

}  // namespace

// Transfers cut off at every moment of their start (resolving, connecting,
// sending), while the test opens files of its own on the numbers they free:
// curl closes some of the sockets it was given itself, and the client must
// never close such a number again, nor wait on it, for it is somebody
// else's by then. Every file stays open and the same, and the client still
// answers.
TEST(HttpClientConcurrency, TransfersCutOffWhileStartingNeverCloseAnotherOwnersDescriptor) {
    FakeUpstream up(2);
    up.fallback([](const gf::test::RecordedRequest&) { return FakeReply::text("ok"); });
    asio::io_context io;
    auto c = *HttpClient::create(io.get_executor(), {});
    std::vector<OpenedFile> files;
    auto cut_off = [](std::shared_ptr<HttpClient> c, std::string url, std::chrono::microseconds after)
        -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(after);
        HttpRequest r;
        r.url = std::move(url);
        auto send = c->send(std::move(r));
        auto wait = timer.async_wait(asio::use_awaitable);
        (void)co_await (std::move(send) || std::move(wait));
    };
    for (int round = 0; round < 200; ++round) {
        gf::test::run_async(io, cut_off(c, up.origin() + "/p" + std::to_string(round),
                                        std::chrono::microseconds(round % 20 * 100)));
        // Whatever numbers the round freed are taken by files of the test's own.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            files.push_back({fd, st.st_dev, st.st_ino});
        }
    }
    HttpRequest last;
    last.url = up.origin() + "/last";
    auto reply = gf::test::run_async(io, c->send(std::move(last)));
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->body, "ok");
    c.reset();
    for (const auto& f : files) {
        struct stat st {};
        ASSERT_EQ(::fstat(f.fd, &st), 0) << "descriptor " << f.fd << " was closed by the client";
        EXPECT_TRUE(st.st_dev == f.dev && st.st_ino == f.ino) << "descriptor " << f.fd << " is another file now";
        ::close(f.fd);
    }
}
