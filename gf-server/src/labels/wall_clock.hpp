/*
 * Reads the system clock in whole seconds, so values can step backwards when the clock is set.
 */
#pragma once
#include <chrono>
#include <cstdint>

namespace gf::labels {

// Unix seconds; 0 before 1970.
inline std::uint64_t unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace gf::labels
