#include "core/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace gf::platform {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::vector<int> console_signals() { return {SIGINT, SIGQUIT, SIGHUP, SIGTERM}; }

void restore_default_console_signals() {
    for (int s : console_signals()) ::signal(s, SIG_DFL);
}

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

std::expected<void, std::string> open_browser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener must not keep the server's stdin (the console) busy.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Sockets accepted by the server must not live on in the opener.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    // Reaped by a thread of its own so that no zombie stays behind; its outcome
    // does not matter.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::filesystem::path venv_python(const std::filesystem::path& home) { return home / ".venv" / "bin" / "python"; }

std::filesystem::path embedded_python(const std::filesystem::path& home) {
    return home / "python" / "bin" / "python3";
}

std::string system_python_command() { return "python3"; }

void set_close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace gf::platform
