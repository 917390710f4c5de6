#pragma once
// Files this program keeps for itself under a fixed name: journals,
// temporary siblings, the files of a dataset being built. Another program
// may have left a hard or symbolic link, a FIFO or a stale file under such
// a name; writing through it would change a file that is not ours (a hard
// link to the settings or the catalog, say), so the name only ever leads to
// a file this program made and nobody else has a name for.
#include "gf/base/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>

namespace gf::base {

// A regular file with this one name: nobody else can reach it through
// another.
bool is_own_file(const struct stat& st);

// Makes the file anew under `name` in the open folder `dir` (AT_FDCWD for
// a path): whatever entry held the name is removed (its target, for a
// link, is left alone), then the name is created exclusively and without
// following links. `flags` carries the access mode and any extra flags.
// Fails with the errno, EISDIR for a folder under the name.
std::expected<UniqueFd, int> create_fresh_file(int dir, const char* name, int flags, mode_t mode);
std::expected<UniqueFd, int> create_fresh_file(const std::filesystem::path& path, int flags, mode_t mode);

// The file this program left under the name earlier when it is still only
// that (`*created` false), else a fresh one as above (`*created` true).
std::expected<UniqueFd, int> open_own_file(const std::filesystem::path& path, int flags, mode_t mode,
                                           bool* created = nullptr);

}  // namespace gf::base
