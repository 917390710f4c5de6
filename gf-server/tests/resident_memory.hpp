#pragma once
// The resident size of this process, for the tests that show memory a
// server holds (the server runs in the test's own process).
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace gf::test {

inline double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Polls until `holds` or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace gf::test
