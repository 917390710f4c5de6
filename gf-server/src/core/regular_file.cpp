/*
 * Opens a file first and judges it through its descriptor, so the checks and the later reads
 * concern the same file. Both open functions end in checked, which hands out the descriptor with
 * its size and bound; read_all then reads on from the descriptor's current offset. Failures travel
 * as errno values until regular_file_error_text puts them into words.
 */
#include "core/regular_file.hpp"

#include "core/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace gf::core {

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a terminal
// from becoming the controlling one, and O_CLOEXEC keeps the descriptor from programs the server
// starts.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The checks after the open: the kind and size seen through the descriptor
// itself, so nothing can be swapped in between.
std::expected<RegularFile, int> checked(base::UniqueFd fd, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly max_bytes passes.
    if (size > max_bytes) return std::unexpected(EFBIG);
    // Reads of a regular file never wait anyway; clearing the flag keeps it
    // from meaning anything to a file system that would honour it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile{std::move(fd), size, st.st_mtim.tv_sec, max_bytes};
}

}  // namespace

std::expected<RegularFile, int> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  Links links) {
    // O_NOFOLLOW guards the last component only; links among the parent folders are still followed
    // here.
    const int flags = read_flags | (links == Links::refuse ? O_NOFOLLOW : 0);
    base::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(errno);
    return checked(std::move(fd), max_bytes);
}

std::expected<RegularFile, int> open_regular_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& relative, std::uint64_t max_bytes) {
    base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    std::string last;
    // Each name waits one round in `last`: once another follows, it must be a folder and is opened
    // relative to its parent's descriptor. For a/b/c.txt the loop opens a, then b, and leaves
    // c.txt to the final open.
    for (const auto& part : relative) {
        const std::string& name = part.native();
        // A trailing slash yields an empty part, so "a/b.txt/" names the same file as "a/b.txt".
        if (name.empty() || name == ".") continue;
        // An absolute path has "/" as its first part and is refused like a missing file.
        if (name == ".." || name == "/") return std::unexpected(ENOENT);
        if (!last.empty()) {
            base::UniqueFd next(::openat(dir.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                // Saved before fstatat can overwrite it.
                int err = errno;
                // A link to a folder fails as "not a folder": say it is a link.
                struct stat st {};
                if (err == ENOTDIR && ::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    err = ELOOP;
                return std::unexpected(err);
            }
            dir = std::move(next);
        }
        last = name;
    }
    // Nothing but empty or "." parts: the path names the root folder itself.
    if (last.empty()) return std::unexpected(EISDIR);
    base::UniqueFd fd(::openat(dir.get(), last.c_str(), read_flags | O_NOFOLLOW));
    if (!fd) return std::unexpected(errno);
    return checked(std::move(fd), max_bytes);
}

std::expected<std::string, int> read_all(RegularFile& file) {
    std::string out;
    out.resize(static_cast<std::size_t>(file.size));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // Grown since the check: take the rest, still within the bound.
            if (out.size() >= file.limit) {
                // At the bound, one extra byte tells the end of the file from growth: with a limit
                // of 100, a 100-byte file ends here and a 101st byte gives EFBIG.
                char probe;
                ssize_t n = ::read(file.fd.get(), &probe, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(errno);
                if (n == 0) break;
                return std::unexpected(EFBIG);
            }
            // Even an unchanged file below the limit comes here once, since only a read of 0 bytes
            // proves the end. With 1000 bytes read and a limit of 50000, the buffer grows to
            // 50000, not 66536.
            const std::uint64_t room = std::min<std::uint64_t>(file.limit, out.size() + 65536);
            out.resize(static_cast<std::size_t>(room));
        }
        ssize_t n = ::read(file.fd.get(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Cuts the unread tail, also when the file shrank after the check.
    out.resize(used);
    return out;
}

std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  Links links) {
    auto file = open_regular_file(path, max_bytes, links);
    if (!file) return std::unexpected(file.error());
    return read_all(*file);
}

std::string regular_file_error_text(int err) {
    switch (err) {
    case ELOOP: return "is a symbolic link, which is not followed";
    case EINVAL: return "is not a regular file";
    case EFBIG: return "is too large";
    default: return os_error_text(err);
    }
}

}  // namespace gf::core
