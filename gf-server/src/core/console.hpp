#pragma once
// Console output that bypasses the logger: the banner, the hand-over note and
// fatal errors.
#include <string_view>

namespace gf::core {

// Writes all of `text` to the descriptor, retrying short writes; a failure
// drops the rest (there is nowhere to report it).
void write_all(int fd, std::string_view text);

}  // namespace gf::core
