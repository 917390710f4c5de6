#pragma once
// The program under test and a port to give it, for tests that start the
// built gleanfold as a child process.
#include <filesystem>
#include <map>
#include <string>

namespace gf::test {

// bin/gleanfold of the build that made this test ($GF_TEST_BINARY_DIR
// overrides the build folder).
std::filesystem::path gleanfold_binary();

// The repository this test was built from.
std::filesystem::path source_dir();

// Adds this process's sanitizer runtime options (suppressions among them)
// to a child's environment built from scratch: they tune an instrumented
// build, not the program under test.
void pass_sanitizer_options(std::map<std::string, std::string>& env);

// A loopback port that was free a moment ago.
unsigned short free_port();

}  // namespace gf::test
