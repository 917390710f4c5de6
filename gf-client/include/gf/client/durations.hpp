#pragma once
// Settings hold unsigned 64-bit counts, while clock durations are signed and
// counted in nanoseconds: every conversion saturates instead of wrapping, so
// an absurdly large value means "practically forever", never "at once".
#include <chrono>
#include <cstdint>

namespace gf::client {

using SteadyClock = std::chrono::steady_clock;

// The longest span any setting stands for: what the steady clock can hold.
inline constexpr std::chrono::milliseconds kLongestSpan =
    std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::duration::max());

constexpr std::chrono::milliseconds saturating_ms(std::uint64_t ms) {
    return static_cast<std::uint64_t>(kLongestSpan.count()) < ms ? kLongestSpan
                                                                 : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

constexpr std::chrono::milliseconds saturating_secs(std::uint64_t secs) {
    return secs > static_cast<std::uint64_t>(kLongestSpan.count()) / 1000 ? kLongestSpan
                                                                           : saturating_ms(secs * 1000);
}

// t + d, at most the clock's last instant (d is never negative here).
constexpr SteadyClock::time_point saturating_add(SteadyClock::time_point t, SteadyClock::duration d) {
    return d > SteadyClock::time_point::max() - t ? SteadyClock::time_point::max() : t + d;
}

}  // namespace gf::client
