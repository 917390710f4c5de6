#include "gf/base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace gf::base {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    // On Linux the descriptor is gone even when close fails: never retry it.
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace gf::base
