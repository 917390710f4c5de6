// The awake clock leaves out the time this process was stopped.
#include "core/awake_clock.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace gf::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child stops this process for two seconds, as a paused VM or kill -STOP
// would, then lets it go on.
TEST(AwakeClock, AStopOfTheProcessIsNotCounted) {
    const auto awake_before = awake_now();  // starts the watch
    const auto before = Clock::now();
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        ::kill(self, SIGSTOP);
        const timespec pause{2, 0};
        ::nanosleep(&pause, nullptr);
        ::kill(self, SIGCONT);
        ::_exit(0);
    }
    // Stopped in here, or around here; the child's exit says it is over.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const auto stopped_for = Clock::now() - before;
    const auto awake_for = awake_now() - awake_before;
    ASSERT_GE(stopped_for, 2s);
    EXPECT_LT(awake_for, stopped_for - 1s);
}

TEST(AwakeClock, RunsWithTheMonotonicClockWhileNothingStops) {
    const auto awake_before = awake_now();
    const auto before = Clock::now();
    std::this_thread::sleep_for(300ms);
    const auto awake_for = awake_now() - awake_before;
    EXPECT_GE(awake_for, 300ms - 10ms);
    EXPECT_LE(awake_for, Clock::now() - before + 10ms);
}

}  // namespace
}  // namespace gf::core
