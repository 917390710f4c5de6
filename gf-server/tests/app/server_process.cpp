/*
 * Starts a program with its three standard streams on pipes and lets a test watch and steer it.
 * Two reader threads append what arrives to a buffer each under one mutex and wake the waiters, so
 * a chatty program does not block on a full pipe and a wait can search all output so far.
 * wait_exit polls for the end, keeps the status and gives the readers time to finish. The
 * destructor kills a program that still runs before it joins them.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace gf::test {

ServerProcess::ServerProcess(std::map<std::string, std::string> env, const std::filesystem::path& cwd,
                             const std::filesystem::path& program_path) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 on 0, 1 and
    // 2 lose the flag and stay open there.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pass_sanitizer_options(env);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into env_text, which must be complete by now: growing it could move the
    // strings and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = program_path.string();
    std::vector<char*> argv{program.data(), nullptr};
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    stdin_fd_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { read_loop(fd, &out_); });
    err_reader_ = std::thread([this, fd = err[0]] { read_loop(fd, &err_); });
}

ServerProcess::~ServerProcess() {
    // A zero limit still polls once, so a program that has already ended is reaped here and not
    // signalled.
    if (!wait_exit(0ms)) {
        ::kill(pid_, SIGKILL);
        wait_exit(30s);
    }
    close_stdin();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void ServerProcess::read_loop(int fd, std::string* target) {
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lk(mu_);
        // End of stream and a read error both count as closed.
        if (n <= 0) {
            (target == &out_ ? out_closed_ : err_closed_) = true;
            changed_.notify_all();
            break;
        }
        target->append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

bool ServerProcess::wait_for(const std::string& (ServerProcess::*buffer)() const, const std::string& text,
                             std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] {
        // Runs with mu_ held, so the accessor must not lock it as out() and err() do.
        return (this->*buffer)().find(text) != std::string::npos;
    });
}

bool ServerProcess::wait_stdout(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(&ServerProcess::out_ref, text, limit);
}

bool ServerProcess::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(&ServerProcess::err_ref, text, limit);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once; later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3, a death by SIGKILL gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            // Let the readers see the end of both streams.
            std::unique_lock lk(mu_);
            // Bounded, because a process that inherited the pipes can hold them open after the
            // child is gone.
            changed_.wait_for(lk, 10s, [&] { return out_closed_ && err_closed_; });
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

void ServerProcess::write_stdin(const std::string& text) {
    if (stdin_fd_ >= 0) {
        ssize_t ignored = ::write(stdin_fd_, text.data(), text.size());
        (void)ignored;
    }
}

void ServerProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // Marks the pipe as closed, so a second close or a later write does nothing.
    stdin_fd_ = -1;
}

std::string ServerProcess::out() {
    std::lock_guard lk(mu_);
    return out_;
}

std::string ServerProcess::err() {
    std::lock_guard lk(mu_);
    return err_;
}

}  // namespace gf::test
