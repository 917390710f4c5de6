#pragma once
// Which settings file the settings page and the configuration endpoints mean.
#include <filesystem>

namespace gf::core {

enum class ConfigFile { settings, keys };

// keys: home/.env. settings: config_path when it exists, else home/.env when
// that exists, else config_path (the file a save creates).
std::filesystem::path config_file_path(const std::filesystem::path& home, const std::filesystem::path& config_path,
                                       ConfigFile which);

}  // namespace gf::core
