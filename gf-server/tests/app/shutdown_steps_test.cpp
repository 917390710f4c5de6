// The parts of the graceful shutdown on a private io_context: the latched
// shutdown request, the drain bound around serving and the cleanup bound.
#include "app/cleanup.hpp"
#include "app/serving.hpp"
#include "app/shutdown_signal.hpp"

#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <signal.h>

namespace gf::app {
namespace {

using namespace std::chrono_literals;
using async::LatchedNotifier;

// The timer sits on the executor of the awaiting coroutine, so it advances only while that
// io_context runs. A cancelled wait throws out of here into the caller.
asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The number is added after the pause, so `order` lists steps by when they finished, not when they
// began, and a step dropped during its pause leaves no entry. `order` must outlive the coroutine.
asio::awaitable<void> record(std::vector<int>* order, int n, std::chrono::milliseconds d) {
    auto p = pause(d);
    co_await std::move(p);
    order->push_back(n);
}

asio::awaitable<void> never_ends() {
    // Ignores cancellation: only the abandonment of the cleanup task ends it.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

TEST(Cleanup, StepsRunInOrderOneAfterTheOther) {
    asio::io_context io;
    std::vector<int> order;
    // The first step is the slow one: run side by side, the steps would finish as 2, 1, so only
    // waiting out the 50 ms before calling the second gives 1, 2.
    std::vector<CleanupStep> steps{[&] { return record(&order, 1, 50ms); }, [&] { return record(&order, 2, 0ms); }};
    EXPECT_TRUE(test::run_async(io, run_cleanup(std::move(steps), 30s)));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Cleanup, BoundAbandonsAStuckStep) {
    asio::io_context io;
    std::vector<int> order;
    // Step 1 finishes at once, step 2 outlasts the 200 ms bound by far, and step 3 would add its
    // number immediately if the runner skipped past the stuck one.
    std::vector<CleanupStep> steps{[&] { return record(&order, 1, 0ms); }, [] { return never_ends(); },
                                   [&] { return record(&order, 3, 0ms); }};
    EXPECT_FALSE(test::run_async(io, run_cleanup(std::move(steps), 200ms)));
    EXPECT_EQ(order, (std::vector<int>{1}));
}

asio::awaitable<std::expected<void, std::string>> serve_until_stopped(std::shared_ptr<asio::ip::tcp::acceptor>,
                                                                      std::shared_ptr<LatchedNotifier> draining) {
    auto w = draining->wait();
    co_await std::move(w);
    co_return std::expected<void, std::string>{};
}

// Takes no notice of `draining`, so only the drain period can end this case.
asio::awaitable<std::expected<void, std::string>> serve_forever(std::shared_ptr<asio::ip::tcp::acceptor>,
                                                                std::shared_ptr<LatchedNotifier>) {
    auto n = never_ends();
    co_await std::move(n);
    co_return std::expected<void, std::string>{};
}

// Returns its error without suspending, well before `draining` is set at 50 ms.
asio::awaitable<std::expected<void, std::string>> serve_fails(std::shared_ptr<asio::ip::tcp::acceptor>,
                                                              std::shared_ptr<LatchedNotifier>) {
    co_return std::unexpected(std::string("accept failed"));
}

TEST(ServeUntilDrained, EndsWithServingOrAfterTheDrainPeriod) {
    struct Case {
        const char* name;
        ServeFn serve;
        ServeEnd expected;
    };
    const Case cases[] = {
        {"connections close", serve_until_stopped, ServeEnd::served},
        {"a connection stays open", serve_forever, ServeEnd::drain_expired},
        {"accept error", serve_fails, ServeEnd::server_error},
    };
    for (const auto& c : cases) {
        // A fresh context per case keeps a serving coroutine abandoned in one case from running on
        // into the next. Declared first, it also outlives the timer built on it.
        asio::io_context io;
        auto draining = std::make_shared<LatchedNotifier>();
        asio::steady_timer later(io, 50ms);
        later.async_wait([draining](boost::system::error_code) { draining->set(); });
        auto end = test::run_async(io, serve_until_drained(c.serve, nullptr, draining, 300ms));
        EXPECT_EQ(end, c.expected) << c.name;
    }
}

TEST(ShutdownSignal, RequestBeforeTheWaitIsNotLost) {
    asio::io_context io;
    auto requested = std::make_shared<LatchedNotifier>();
    auto draining = std::make_shared<LatchedNotifier>();
    // Set before anything waits: a notifier that woke only current waiters would leave the wait
    // below hanging.
    requested->set();
    auto sig = std::make_shared<ShutdownSignal>(io.get_executor());
    test::run_async(io, ShutdownSignal::wait(sig, requested, draining));
    EXPECT_TRUE(draining->is_set());
}

TEST(ShutdownSignal, ConsoleSignalEndsTheWait) {
    asio::io_context io;
    auto requested = std::make_shared<LatchedNotifier>();
    auto draining = std::make_shared<LatchedNotifier>();
    // Must be built before the raise, since the default action of SIGHUP would end the test
    // process.
    auto sig = std::make_shared<ShutdownSignal>(io.get_executor());
    ::raise(SIGHUP);  // caught from construction on, delivered to the wait below
    test::run_async(io, ShutdownSignal::wait(sig, requested, draining));
    EXPECT_TRUE(draining->is_set());
    // The signal ends the wait by its own path and does not set the request latch.
    EXPECT_FALSE(requested->is_set());
}

}  // namespace
}  // namespace gf::app
