#pragma once
// Ownership of one file descriptor: closed when the owner goes, unless it was
// released or handed on.
#include <utility>

namespace gf::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held (its close error is lost) and holds `fd`.
    void reset(int fd = -1);
    // Closes now, for callers to whom a failed close matters (a write that
    // only shows its error there): 0, or the errno of the close.
    int close();

private:
    int fd_ = -1;
};

}  // namespace gf::base
