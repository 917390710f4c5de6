/*
 * Writes the new content to a dot-named temporary beside the target and renames it into place only
 * after write, fsync and close have all succeeded. A failure up to and including the rename
 * unlinks the temporary and returns the errno text, leaving the old target as it was.
 */
#include "source/deviantart/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gf::client::deviantart {

namespace {

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept fewer bytes than offered, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path dir = path.parent_path();
    // A bare file name has no parent, and an empty folder name could not be opened for the last
    // flush.
    if (dir.empty()) dir = ".";
    // Staying in the target's folder keeps the rename within one directory; a rename cannot cross
    // file systems.
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600 whatever the umask.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(os_error("create " + tmpl));
    auto fail = [&](std::string_view what) {
        // Taken first, since close and unlink may overwrite errno.
        std::string e = os_error(what);
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(e));
    };
    if (::fchmod(fd, 0600) != 0) return fail("chmod " + tmpl);
    if (!write_all(fd, bytes)) return fail("write " + tmpl);
    if (::fsync(fd) != 0) return fail("fsync " + tmpl);
    // fail is not used from here on, because it would close fd a second time.
    if (::close(fd) != 0) {
        std::string e = os_error("close " + tmpl);
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        std::string e = os_error("rename " + tmpl + " to " + path.string());
        ::unlink(tmpl.c_str());
        return std::unexpected(std::move(e));
    }
    // The rename itself is durable only once the folder is flushed; failing that is not fatal.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace gf::client::deviantart
