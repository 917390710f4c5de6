#pragma once
// The resident size of this process, for the tests that show memory a
// server holds (the server runs in the test's own process).
#include "support/eventually.hpp"

#include <fstream>
#include <string>

namespace gf::test {

inline double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace gf::test
