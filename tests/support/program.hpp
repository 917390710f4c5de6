#pragma once
// The program under test and a port to give it, for tests that start the
// built gleanfold as a child process.
#include <filesystem>

namespace gf::test {

// bin/gleanfold of the build that made this test ($GF_TEST_BINARY_DIR
// overrides the build folder).
std::filesystem::path gleanfold_binary();

// The repository this test was built from.
std::filesystem::path source_dir();

// A loopback port that was free a moment ago.
unsigned short free_port();

}  // namespace gf::test
