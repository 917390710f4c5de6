#pragma once
// Opening files whose names come from outside (a request, a dataset folder,
// the cache) so that no name can hang the server or lead it elsewhere: the
// open never blocks on a FIFO or device, a link at the last component (or,
// beneath a root, at any component) is refused, only a regular file is
// accepted, and its size is bounded before anything is read.
#include "gf/base/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>

namespace gf::core {

struct RegularFile {
    base::UniqueFd fd;
    std::uint64_t size = 0;
    std::time_t modified = 0;
    std::uint64_t limit = 0;  // the bound it was opened with
};

// Links: whether the last component may be a link the user made on purpose
// (the app's own settings files); names from outside never may.
enum class Links { refuse, follow };

// Errors are errno values: ENOENT/ENOTDIR when absent, ELOOP for a link,
// EISDIR for a folder, EINVAL for any other kind of special file, EFBIG
// above `max_bytes`.
std::expected<RegularFile, int> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  Links links = Links::refuse);

// `relative` under `root`, with no link at any of its components (`root`
// itself may be one) and no "..".
std::expected<RegularFile, int> open_regular_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative, std::uint64_t max_bytes);

// The bytes of an opened regular file, never more than its checked size.
std::expected<std::string, int> read_all(RegularFile& file);

// Both steps in one.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  Links links = Links::refuse);

// The wording shown for those errors: the system's, but a link or a special
// file says what it is.
std::string regular_file_error_text(int err);

}  // namespace gf::core
