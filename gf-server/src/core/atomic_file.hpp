#pragma once
// The settings files' replacement: whole (gf/base/atomic_file.hpp), synced
// with their folder, through the links the user made.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gf::core {

// `mode` is applied exactly (not masked by the umask): secret files keep 0600.
// A symbolic link under `path` stays: the file it leads to is replaced.
// The error text names the failing step's OS error.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode);

}  // namespace gf::core
