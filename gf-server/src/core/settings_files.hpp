#pragma once
// Writing the factory settings files and loading both into the environment.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace gf::core {

// config.env only when neither file exists (returns true then), .env whenever
// it is missing. The error is the operating system's text.
std::expected<bool, std::string> write_missing_factory_files(const std::filesystem::path& home);

struct LoadResult {
    std::vector<std::string> keys;                 // names set, in order
    std::vector<std::string> dotenv_keys;          // the subset .env supplied
    std::vector<std::filesystem::path> files;      // files read, in order
};

// Loads config.env then .env; a variable the environment already holds (even
// empty) is left alone; a file that cannot be read is skipped.
LoadResult load_settings_files(const std::filesystem::path& home);

}  // namespace gf::core
