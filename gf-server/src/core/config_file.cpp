/*
 * Picks the settings file by probing the disk on every call, so the answer can change once a file
 * appears.
 */
#include "core/config_file.hpp"

namespace gf::core {
namespace {

// status() reports a missing path through ec too; a directory passes.
bool metadata_readable(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
}

}  // namespace

std::filesystem::path config_file_path(const std::filesystem::path& home, const std::filesystem::path& config_path,
                                       ConfigFile which) {
    auto keys = home / ".env";
    if (which == ConfigFile::keys) return keys;
    if (metadata_readable(config_path)) return config_path;
    if (metadata_readable(keys)) return keys;
    return config_path;
}

}  // namespace gf::core
