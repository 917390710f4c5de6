#include "core/awake_clock.hpp"

#include <mutex>
#include <thread>

namespace gf::core {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A thread that wakes every tick and keeps, as lost, every gap between two
// wake-ups longer than `stall`. A loaded machine delays a tick by
// milliseconds; only a stop shows as a gap of a second or more.
constexpr auto tick = 50ms;
constexpr auto stall = 1s;

struct Watch {
    std::mutex mu;
    Clock::time_point last = Clock::now();
    Clock::duration lost{0};

    Watch() {
        std::thread([this] {
            for (;;) {
                std::this_thread::sleep_for(tick);
                const auto now = Clock::now();
                std::lock_guard lock(mu);
                if (now - last > stall) lost += now - last - tick;
                last = now;
            }
        }).detach();
    }
};

Watch& watch() {
    static Watch* w = new Watch();  // lives as long as its thread
    return *w;
}

}  // namespace

Clock::time_point awake_now() {
    Watch& w = watch();
    const auto now = Clock::now();
    std::lock_guard lock(w.mu);
    auto lost = w.lost;
    if (now - w.last > stall) lost += now - w.last - tick;
    return now - lost;
}

boost::asio::awaitable<void> awake_sleep_for(Clock::duration d) {
    const auto end = awake_now() + d;
    for (;;) {
        const auto left = end - awake_now();
        if (left <= Clock::duration::zero()) co_return;
        co_await async::sleep_for(left);
    }
}

boost::asio::awaitable<bool> with_awake_timeout(boost::asio::awaitable<void> op, Clock::duration d) {
    auto sleep = awake_sleep_for(d);
    auto first = async::race(std::move(op), std::move(sleep));
    auto r = co_await std::move(first);
    co_return r.index() == 0;
}

}  // namespace gf::core
