/*
 * Reads and sets process environment variables as text; a value that is not valid UTF-8 reads as
 * absent, though env_present still reports the variable.
 */
#include "core/environment.hpp"

#include "gf/base/utf8.hpp"

#include <cstdlib>

namespace gf::core {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!base::is_valid_utf8(s)) return std::nullopt;
    return s;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace gf::core
