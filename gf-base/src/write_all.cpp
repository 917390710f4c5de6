/*
 * Shrinks its view by what each write took; empty input makes no system call.
 */
#include "gf/base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace gf::base {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Zero sets no errno, and retrying it could spin forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace gf::base
