#include "core/atomic_file.hpp"

#include "core/failpoint.hpp"
#include "core/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace gf::core {
namespace {

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    auto name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    return path.parent_path() / name;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The file a name stands for: a link is followed to its end, so the
// replacement lands on the target the user linked to (a settings file kept
// in another folder) instead of turning the link into a plain file.
std::expected<std::filesystem::path, std::string> link_target(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(path, ec);
        if (ec || !std::filesystem::is_symlink(st)) return path;
        auto next = std::filesystem::read_symlink(path, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(os_error_text(ELOOP));
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& name, std::string_view bytes,
                                                   mode_t mode) {
    auto resolved = link_target(name);
    if (!resolved) return std::unexpected(resolved.error());
    const std::filesystem::path& path = *resolved;
    auto tmp = temp_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    };
    if (::fchmod(fd, mode & 07777) != 0) return fail(errno);
    if (failpoint::failed(failpoint::config_write) || !write_all(fd, bytes)) return fail(errno);
    if (failpoint::failed(failpoint::config_fsync) || ::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    if (failpoint::failed(failpoint::config_rename) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    }
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Until the folder is synced the rename may not survive a power cut.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(os_error_text(errno));
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return std::unexpected(os_error_text(err));
    return {};
}

}  // namespace gf::core
