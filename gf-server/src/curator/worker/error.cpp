/*
 * Maps operating-system error numbers to the kinds callers branch on; numbers from categories
 * other than system and generic become Other, because the same value there need not mean the same
 * errno.
 */
#include "curator/worker/error.hpp"

#include <cerrno>

namespace gf::worker {

ErrorKind error_kind(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return ErrorKind::Other;
    switch (ec.value()) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EEXIST: return ErrorKind::AlreadyExists;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EAGAIN: return ErrorKind::WouldBlock;
        default: return ErrorKind::Other;
    }
}

}  // namespace gf::worker
