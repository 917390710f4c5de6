#pragma once
// Configured paths are relative to the app folder.
#include <filesystem>
#include <string>

namespace gf::core {

// Absolute paths stay; anything else is joined to the app folder
// (config::home() unless given).
std::filesystem::path resolve_path(std::string configured);
std::filesystem::path resolve_path(std::string configured, const std::filesystem::path& home);

// Like resolve_path for values with a folder part; a bare command name (no
// slash) stays as it is, for the program search of the child start.
std::filesystem::path resolve_python(const std::string& configured);
std::filesystem::path resolve_python(const std::string& configured, const std::filesystem::path& home);

}  // namespace gf::core
