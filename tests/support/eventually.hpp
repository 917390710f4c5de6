#pragma once
// Waiting for a condition instead of sleeping: the suites run on loaded
// machines, where a fixed pause is sometimes too short.
#include <chrono>
#include <thread>

namespace gf::test {

// Polls `holds` until it is true or `limit` passes; true when it held.
template <typename Cond>
bool eventually(Cond&& holds, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= until) return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace gf::test
