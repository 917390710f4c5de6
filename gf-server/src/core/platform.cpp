#include "core/platform.hpp"

#include "core/os_error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

extern char** environ;

namespace gf::platform {

namespace {

std::expected<std::filesystem::path, std::string> read_executable_link() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
    if (p.empty()) return std::unexpected(std::string("the system reports no executable path"));
    return p;
}

}  // namespace

std::expected<std::filesystem::path, std::string> locate_executable() {
    // Asked once, while the file certainly is the one running: after a rebuild
    // or an upgrade replaced it, the link names the deleted file, while this
    // path names the new program a restart should start.
    static const auto at_start = read_executable_link();
    return at_start;
}

std::optional<std::filesystem::path> executable_path() {
    auto p = locate_executable();
    if (!p) return std::nullopt;
    return *p;
}

std::optional<std::filesystem::path> bundled_library(std::string_view name) {
    auto program = executable_path();
    if (!program) return std::nullopt;
    return program->parent_path().parent_path() / "lib" / ("lib" + std::string(name) + ".so");
}

std::vector<std::string> running_arguments() {
    // NUL-terminated arguments, exactly as execve received them.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, pos, end - pos);
        pos = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

std::vector<int> console_signals() { return {SIGINT, SIGQUIT, SIGHUP, SIGTERM}; }

void restore_default_console_signals() {
    for (int s : console_signals()) ::signal(s, SIG_DFL);
}

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    (void)locate_executable();
}

std::expected<void, std::string> start_detached(const DetachedStart& start) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (start.null_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Sockets accepted by the server and the catalog must not live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (start.working_dir) posix_spawn_file_actions_addchdir_np(&actions, start.working_dir->c_str());

    std::string program = start.program.string();
    std::vector<std::string> args = start.args;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (start.env) {
        for (const auto& [k, v] : *start.env) env_text.push_back(k + "=" + v);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    // The child gets the default signal handling and mask whatever the server
    // changed for itself (SIGPIPE ignored, console signals watched).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // posix_spawnp searches PATH only for a name without a slash.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), start.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(core::os_error_text(rc));
    // Reaped by a thread of its own so that no zombie stays behind; its outcome
    // does not matter.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

namespace {

std::mutex opener_mutex;
std::filesystem::path opener_program = "xdg-open";

}  // namespace

void set_desktop_opener(std::filesystem::path program) {
    std::lock_guard lock(opener_mutex);
    opener_program = std::move(program);
}

std::expected<void, std::string> open_in_desktop(const std::string& target) {
    DetachedStart start;
    {
        std::lock_guard lock(opener_mutex);
        start.program = opener_program;
    }
    start.args = {target};
    // The opener must not keep the server's stdin (the console) busy.
    start.null_stdin = true;
    return start_detached(start);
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

void become_child_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
}

}  // namespace gf::platform
