/*
 * Mounts a size-limited tmpfs on construction and detaches it on destruction. A refused mount is
 * recorded, not thrown, so callers check mounted() before relying on the limit.
 */
#include "support/small_tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace gf::test {

// Reads `dir_`, which works because it is declared before `at_`.
SmallTmpfs::SmallTmpfs(std::uint64_t bytes) : at_(dir_.path()) { mount(bytes); }

SmallTmpfs::SmallTmpfs(std::uint64_t bytes, std::filesystem::path at) : at_(std::move(at)) {
    std::error_code ec;
    // An error here is dropped: without the folder the mount fails too and sets `why_`.
    std::filesystem::create_directories(at_, ec);
    mount(bytes);
}

void SmallTmpfs::mount(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = std::string("cannot mount a small tmpfs for this test (") + std::strerror(errno) +
               "); run the tests as root to cover full disks";
    }
}

SmallTmpfs::~SmallTmpfs() {
    // Detaching works even with files still open, and comes before `dir_` deletes its folder.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallTmpfs::fill_leaving(std::uint64_t left) {
    struct statvfs vfs {};
    if (::statvfs(at_.c_str(), &vfs) != 0) return;
    const std::uint64_t avail = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (avail <= left) return;
    // With 1048576 bytes available and `left` 4096, this is 1044480: fifteen whole 65536-byte
    // chunks, then one of 61440.
    const std::uint64_t fill = avail - left;
    const auto path = at_ / "filler";
    // Appending lets a later call grow the same filler.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<char> chunk(1 << 16, 'f');
    std::uint64_t written = 0;
    while (written < fill) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), fill - written));
        const ssize_t w = ::write(fd, chunk.data(), n);
        if (w <= 0) break;
        written += static_cast<std::uint64_t>(w);
    }
    ::close(fd);
}

}  // namespace gf::test
