#pragma once
// The process environment, read and written as text.
#include <optional>
#include <string>

namespace gf::core {

bool env_present(const char* name);

// The value when the variable is present and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Only called while a single thread runs (start-up) or with the value's
// readers in mind: setenv is not safe against concurrent getenv.
void set_env(const std::string& name, const std::string& value);

}  // namespace gf::core
