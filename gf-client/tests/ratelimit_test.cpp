#include "gf/client/ratelimit.hpp"

#include "support/run_async.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <ctime>

using namespace gf::client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// 2026-01-01 00:00:00 UTC
constexpr std::int64_t kNow = 1767225600;
}

TEST(RetryAfter, Table) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> wait;
    } cases[] = {
        {"120", 60},
        {"0", 0},
        {"+5", 5},
        {"  7 ", 7},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"Thu 01 Jan 2026 00:00:30 GMT", std::nullopt},  // no comma
        {"Thu, 01 Jan 2026 00:00:30 GMT", 30},
        {"Wed, 31 Dec 2025 23:00:00 GMT", 0},
        {"Thu, 01 Jan 2026 05:00:00 GMT", 60},
        {"Thu, 01 jan 2026 00:00:30 GMT", std::nullopt},
        {"Thu, 01 Jan 2026 00:30", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"5\x80", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parse_retry_after_value(c.value, kNow), c.wait) << c.value;
    EXPECT_EQ(parse_retry_after({{"retry-after", "9"}}), 9u);
    EXPECT_EQ(parse_retry_after({{"x", "9"}}), std::nullopt);
}

TEST(RateLimiter, SpacesConcurrentCallers) {
    boost::asio::io_context io;
    RateLimiter lim("test", 200ms);
    std::vector<Clock::time_point> starts;
    auto t0 = Clock::now();
    auto caller = [&]() -> boost::asio::awaitable<void> {
        co_await lim.acquire();
        starts.push_back(Clock::now());
    };
    gf::test::run_async(io, [&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (caller() && caller() && caller());
    }());
    ASSERT_EQ(starts.size(), 3u);
    std::sort(starts.begin(), starts.end());
    // The first goes at once; the others one interval after the one before
    // at the earliest. Counted from t0: a caller resumed late (a busy
    // machine) shortens the gap after it, never its own slot.
    EXPECT_LT(starts[0] - t0, 150ms);
    EXPECT_GE(starts[1] - t0, 200ms);
    EXPECT_GE(starts[2] - t0, 400ms);
}

TEST(RateLimiter, PushBackOnlyMovesForward) {
    RateLimiter lim("test", 0ms);
    lim.push_back(20s);
    auto far = lim.next_slot();
    lim.push_back(10s);
    EXPECT_EQ(lim.next_slot(), far);

    RateLimiter idle("idle", 0ms);
    auto before = Clock::now();
    idle.push_back(10s);
    EXPECT_GE(idle.next_slot(), before + 10s);
}

TEST(RateLimiter, IdleLimiterLetsTheNextGoAtOnce) {
    boost::asio::io_context io;
    RateLimiter lim("test", 100ms);
    gf::test::run_async(io, lim.acquire());
    std::this_thread::sleep_for(150ms);  // idle for longer than the interval
    auto t = Clock::now();
    // Its next slot has passed, so nothing is waited for; the time bound only
    // tells "at once" from a whole interval many times over.
    EXPECT_LE(lim.next_slot(), t);
    gf::test::run_async(io, lim.acquire());
    EXPECT_LT(Clock::now() - t, 2s);
    EXPECT_GE(lim.next_slot(), t + 100ms);
}
