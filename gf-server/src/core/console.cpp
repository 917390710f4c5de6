/*
 * Loops over write(2) until the text is out, resuming after partial writes and calls interrupted
 * by a signal.
 */
#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace gf::core {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace gf::core
