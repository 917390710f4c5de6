/*
 * Anchors relative configured paths at the app folder, leaving absolute ones alone; the overloads
 * without home ask config::home() on each call.
 */
#include "core/paths.hpp"

#include "core/config.hpp"

namespace gf::core {

std::filesystem::path resolve_path(std::string configured, const std::filesystem::path& home) {
    std::filesystem::path p(std::move(configured));
    if (p.is_absolute()) return p;
    return home / p;
}

std::filesystem::path resolve_path(std::string configured) { return resolve_path(std::move(configured), config::home()); }

// "env/bin/python" becomes home/env/bin/python, while "python3" is returned bare, since joining it
// to home would prevent a PATH search.
std::filesystem::path resolve_python(const std::string& configured, const std::filesystem::path& home) {
    std::filesystem::path p(configured);
    if (p.is_absolute()) return p;
    // A backslash counts as a folder part too, as users copy Windows-style values.
    if (configured.find_first_of("/\\") != std::string::npos) return home / p;
    return p;
}

std::filesystem::path resolve_python(const std::string& configured) { return resolve_python(configured, config::home()); }

}  // namespace gf::core
