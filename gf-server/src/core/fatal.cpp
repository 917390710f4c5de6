/*
 * Prints the error straight to the stderr descriptor, waits for the user where wanted, then ends
 * the process with status 1.
 */
#include "core/fatal.hpp"

#include "core/environment.hpp"
#include "gf/base/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace gf::core {
namespace {

void read_one_line() {
    char c;
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error also ends the wait, so a closed stdin cannot hold the
        // process.
        if (n <= 0 || c == '\n') return;
    }
}

}  // namespace

void fatal(std::string_view message) {
    std::string text = "\nERROR: ";
    text += message;
    text += "\n\n";
    base::write_all(STDERR_FILENO, text);
    if (!env_present("GF_NO_PAUSE")) {
        base::write_all(STDERR_FILENO, "Press Enter to close this window.\n");
        read_one_line();
    }
    // _exit does not flush stdio buffers, so pending stdout text is written out here.
    std::fflush(stdout);
    // Other threads may be running; no destructor or runtime shutdown is wanted.
    ::_exit(1);
}

}  // namespace gf::core
