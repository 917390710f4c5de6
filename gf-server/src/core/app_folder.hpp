#pragma once
// Choosing the app folder: GF_HOME, else the executable's folder when it looks
// like an install, else the working directory.
#include <filesystem>
#include <optional>
#include <string>

namespace gf::core {

// The executable's folder counts when it holds a `py` folder, or a non-folder
// `config.env` or `.env` (links followed).
bool looks_like_install(const std::filesystem::path& folder);

// gf_home: the GF_HOME value (nullopt when absent; empty counts as absent).
std::filesystem::path choose_app_folder(const std::optional<std::string>& gf_home,
                                        const std::optional<std::filesystem::path>& executable);

// The canonical form when the folder exists, else the path as chosen.
std::filesystem::path canonical_or_same(const std::filesystem::path& p);

}  // namespace gf::core
