#pragma once
// Ends the process on a start-up failure. The console window of a program
// started by double-click closes with it, so the error is held on screen until
// Enter unless GF_NO_PAUSE is present.
#include <string_view>

namespace gf::core {

[[noreturn]] void fatal(std::string_view message);

}  // namespace gf::core
