/*
 * Locates the built program and its sources, and supplies what a child process needs: this
 * process's sanitizer settings and a loopback port picked by the kernel.
 */
#include "support/program.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace gf::test {

std::filesystem::path gleanfold_binary() {
    if (const char* dir = std::getenv("GF_TEST_BINARY_DIR")) return std::filesystem::path(dir) / "bin" / "gleanfold";
    return std::filesystem::path(GF_BINARY_DIR) / "bin" / "gleanfold";
}

std::filesystem::path source_dir() { return GF_SOURCE_DIR; }

void pass_sanitizer_options(std::map<std::string, std::string>& env) {
    // A value the caller already put in `env` wins, and a variable unset here adds nothing.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value && !env.contains(name)) env[name] = value;
}

unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which has bind() choose an unused one; getsockname() reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace gf::test
