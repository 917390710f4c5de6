#pragma once
// The settings files' replacement: whole (gf/base/atomic_file.hpp), synced
// with their folder, through the links the user made to their own files.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gf::core {

// What a symbolic link under the name means: the user's own settings file
// kept elsewhere (followed: the file it leads to is replaced and the link
// stays), or nothing of ours (a file this program makes beside it, such as
// a backup: the link itself is replaced, never written through).
enum class AtLink { follow, replace };

// `mode` is applied exactly (not masked by the umask): secret files keep 0600.
// The error text names the failing step's OS error.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode, AtLink at_link);

}  // namespace gf::core
