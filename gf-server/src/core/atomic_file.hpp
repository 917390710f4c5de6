#pragma once
// Replacing a file so that a reader (or a crash) sees either the old or the
// new content, never a partial one: a temporary file in the same folder,
// fsync, rename, then fsync of the folder.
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
