/*
 * Reuse is tried before replacement: an existing entry is opened and judged through its
 * descriptor, and one that fails the test goes to the exclusive create, which unlinks and retries
 * while the name is taken.
 */
#include "gf/base/own_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace gf::base {

bool is_own_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

std::expected<UniqueFd, int> create_fresh_file(int dir, const char* name, int flags, mode_t mode) {
    // A few rounds only: each one removes what another program put back.
    for (int round = 0; round < 8; ++round) {
        // O_EXCL makes a taken name fail with EEXIST, even when it is a dangling link, so success
        // means the file was made by this call.
        UniqueFd fd(::openat(dir, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) return fd;
        if (errno != EEXIST) return std::unexpected(errno);
        // ENOENT means the entry went away in the meantime, so the next round simply tries again.
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

std::expected<UniqueFd, int> create_fresh_file(const std::filesystem::path& path, int flags, mode_t mode) {
    return create_fresh_file(AT_FDCWD, path.c_str(), flags, mode);
}

std::expected<UniqueFd, int> open_own_file(const std::filesystem::path& path, int flags, mode_t mode,
                                           bool* created) {
    if (created) *created = false;
    // Non-blocking: a FIFO under the name must not hold the open.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        // Asked of the descriptor, not the path, so the answer is about the file actually opened
        // even if the name changes hands.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
        if (is_own_file(st)) return fd;
        if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO) {
        return std::unexpected(errno);
    }
    auto fresh = create_fresh_file(path, flags, mode);
    if (fresh && created) *created = true;
    return fresh;
}

}  // namespace gf::base
