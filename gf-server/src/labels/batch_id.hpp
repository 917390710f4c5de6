#pragma once
#include <expected>
#include <string>

namespace gf::labels {

// 16 lower-case hex digits of a random version-4 UUID (the 13th is "4"),
// drawn from the operating system's random source.
std::expected<std::string, std::string> new_batch_id();

}  // namespace gf::labels
