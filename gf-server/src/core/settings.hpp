#pragma once
// Reading one setting from the environment.
#include <string>
#include <string_view>

namespace gf::core {

// The value exactly as stored (untrimmed); the default when the variable is
// absent, not valid UTF-8, or blank.
std::string env_or(const char* name, std::string_view fallback);

}  // namespace gf::core
