#include "core/child_process.hpp"

#include "core/failpoint.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/unique_fd.hpp"
#include "gf/log/log.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace gf::core {

namespace {

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

ExitStatus decode_status(int st) {
    if (WIFSIGNALED(st)) return {128 + WTERMSIG(st), WTERMSIG(st)};
    return {WEXITSTATUS(st), 0};
}

// Children start on one thread that lives as long as the process: the death
// signal of a child follows the thread that started it, and the runtime's
// threads may come and go. The same thread reaps children whose handles were
// dropped while they still ran.
class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner();  // never destroyed: children outlive statics
        return *s;
    }

    template <typename F>
    auto run(F fn) -> decltype(fn()) {
        // Shared with the job: the result is ready while this thread is
        // still inside the task, which the caller must not destroy under it.
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto fut = task->get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return fut.get();
    }

    void adopt_orphan(pid_t pid) {
        {
            std::lock_guard lock(mu_);
            orphans_.push_back(pid);
        }
        cv_.notify_one();
    }

private:
    Spawner() {
        // Ignore SIGPIPE process-wide: a worker that closed its input must give
        // a write error, not end the server.
        if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
            log::error("Gleanfold::process", "SIGPIPE not ignored: a child that closes its input ends the server",
                       {{"error", errno_code().message()}});
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mu_);
        for (;;) {
            if (orphans_.empty()) cv_.wait(lock, [&] { return !jobs_.empty() || !orphans_.empty(); });
            else cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !jobs_.empty(); });
            while (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
            std::erase_if(orphans_, [](pid_t pid) {
                int st;
                pid_t r = ::waitpid(pid, &st, WNOHANG);
                return r == pid || (r < 0 && errno == ECHILD);
            });
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<pid_t> orphans_;
};

std::optional<std::string> find_program(const std::filesystem::path& program, const Environment& env) {
    std::string p = program.string();
    if (p.empty()) return std::nullopt;
    if (p.find('/') != std::string::npos) return p;
    auto it = env.find("PATH");
    std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + p;
        if (::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

struct Prepared {
    std::string program;
    std::vector<std::string> argv_store, env_store;
    std::vector<char*> argv, envp;
    std::string cwd;
};

// The child runs in the parent's memory, on a stack of its own, until it
// executes the program (CLONE_VM | CLONE_VFORK): a fork copied the page
// tables of the whole server and left each of its pages to fault on the next
// write, which stalled every thread for tens of milliseconds at each worker
// start. So the child makes bare system calls only: nothing that allocates,
// locks or passes a sanitizer's interceptors, whose state is the parent's.
// The errno they set is the spawning thread's, which waits meanwhile.
struct ChildStart {
    // Taken from the prepared strings by the parent: the child calls no
    // library code on them.
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // null: the server's
    pid_t parent;
    int fds[3];  // stdin, stdout, stderr; -1 inherited
    int report_fd;
    bool close_range_off;  // tests: as on a kernel without close_range's flag
};

// The kernel's sigaction, as rt_sigaction takes it.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#define GF_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// Tells the parent why the child could not start, then ends the child.
[[noreturn]] GF_CHILD_CODE void report_exec_failure(int report_fd, long e) {
    const int code = static_cast<int>(e);
    (void)::syscall(SYS_write, report_fd, &code, sizeof code);
    ::syscall(SYS_exit, 127);
    __builtin_unreachable();
}

GF_CHILD_CODE void check(long rc, int report_fd) {
    if (rc == -1) report_exec_failure(report_fd, errno);
}

struct LinuxDirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// Marks every descriptor the child holds from 3 up close-on-exec, from the
// list in /proc/self/fd; false when that cannot be read.
GF_CHILD_CODE bool mark_listed_descriptors() {
    const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[4096];
    bool ok = true;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + at);
            at += d->reclen;
            long fd = 0;
            const char* p = d->name;
            if (*p < '0' || *p > '9') continue;  // . and ..
            for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
            if (fd > 2 && fd != dir) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::syscall(SYS_close, dir);
    return ok;
}

// Descriptors the server opened without close-on-exec (sockets) stay out of
// the child. Kernels before 5.11 lack close_range's flag (before 5.9 the call
// itself): there every descriptor is marked, from the process's list, else
// one by one up to the descriptor limit. The report pipe must stay open until
// the exec, so closing outright is no choice.
GF_CHILD_CODE void keep_descriptors_out(bool close_range_off, int report) {
    if (!close_range_off && ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (mark_listed_descriptors()) return;
    struct rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) report_exec_failure(report, EMFILE);
    const rlim_t top = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20) ? (1u << 20) : limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) ::syscall(SYS_fcntl, static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

GF_CHILD_CODE int child_main(void* arg) {
    const auto& c = *static_cast<const ChildStart*>(arg);
    const int report = c.report_fd;
    // A child that cannot be grouped, bound to the server's life or given
    // its streams is not started at all.
    check(::syscall(SYS_setpgid, 0, 0), report);
    check(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), report);
    if (::syscall(SYS_getppid) != c.parent) ::syscall(SYS_exit, 127);
    // The server's handlers are not run here, in its memory: every handled
    // signal goes back to its default (the program would lose them at exec
    // anyway) before any is unblocked. Ignored ones stay so, but SIGPIPE.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        if (old.handler == SIG_DFL || (old.handler == SIG_IGN && sig != SIGPIPE)) continue;
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        check(::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8), report);
    }
    const unsigned long none = 0;
    check(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8), report);
    for (int target = 0; target < 3; ++target) {
        const int fd = c.fds[target];
        if (fd < 0) continue;  // inherited
        if (fd == target) check(::syscall(SYS_fcntl, fd, F_SETFD, 0), report);
        else check(::syscall(SYS_dup3, fd, target, 0), report);
    }
    keep_descriptors_out(c.close_range_off, report);
    if (c.cwd) check(::syscall(SYS_chdir, c.cwd), report);
    (void)::syscall(SYS_execve, c.program, c.argv, c.envp);
    report_exec_failure(report, errno);
}

// Started from the spawner's thread alone, so one stack serves every child.
[[maybe_unused]] alignas(64) char child_stack[256 * 1024];

// ThreadSanitizer takes any clone for a fork and sets its books up afresh in
// the child, which here would share them with the server: its builds fork.
pid_t start_child(ChildStart& start) {
#if defined(__SANITIZE_THREAD__)
    const pid_t pid = ::fork();
    if (pid == 0) child_main(&start);
    return pid;
#else
    // Returns once the child has executed its program or ended.
    return ::clone(child_main, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
#endif
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    int pidfd = -1;
    mutable std::mutex mu;
    std::optional<ExitStatus> status;
    bool reaped = false;

    // Collects the exit if it happened; true once reaped.
    bool try_reap() {
        std::lock_guard lock(mu);
        if (reaped) return true;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = decode_status(st);
        } else if (r < 0 && errno == ECHILD) {
            reaped = true;
        }
        return reaped;
    }

    ~State() {
        bool running;
        {
            std::lock_guard lock(mu);
            running = !reaped;
        }
        if (running && !try_reap()) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            Spawner::get().adopt_orphan(pid);
        }
        if (pidfd >= 0) ::close(pidfd);
    }
};

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

Environment python_script_environment(const std::vector<std::string>& hidden) {
    static constexpr std::string_view site_secrets[] = {"PIXIV_REFRESH_TOKEN", "PIXIV_CLIENT_ID",  "PIXIV_CLIENT_SECRET",
                                                        "DA_CLIENT_ID",        "DA_CLIENT_SECRET", "DA_REFRESH_TOKEN"};
    Environment env = current_environment();
    for (const auto& key : hidden) env.erase(key);
    for (auto key : site_secrets) env.erase(std::string(key));
    env["PYTHONUNBUFFERED"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    return env;
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return state_ ? state_->pid : -1; }

std::optional<Pipe> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

bool Child::exited() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->reaped;
}

std::optional<ExitStatus> Child::exit_status() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return state_->status;
}

std::error_code Child::terminate() {
    if (!state_) return {};
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return {};
    // The group first: whatever the worker started goes with it.
    ::kill(-state_->pid, SIGKILL);
    if (::kill(state_->pid, SIGKILL) != 0) return errno_code();
    return {};
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
    auto state = state_;
    if (!state) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto ex = co_await asio::this_coro::executor;
    std::optional<Pipe> watch;
    if (state->pidfd >= 0) {
        int dup = ::fcntl(state->pidfd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) watch.emplace(ex, dup);
    }
    asio::steady_timer poll(ex);
    while (!state->try_reap()) {
        boost::system::error_code ec;
        if (watch) {
            co_await watch->async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            poll.expires_after(std::chrono::milliseconds(20));
            co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::operation_aborted) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (ec) watch.reset();  // fall back to polling
    }
    std::lock_guard lock(state->mu);
    if (state->status) co_return *state->status;
    co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
}

std::expected<ExitStatus, std::error_code> Child::wait_blocking() {
    if (!state_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(state_->pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        state_->reaped = true;
        if (r == state_->pid) state_->status = decode_status(st);
    }
    if (state_->status) return *state_->status;
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
}

std::expected<Child, std::error_code> spawn_child(const asio::any_io_executor& ex, const ChildOptions& options) {
    auto program = find_program(options.program, options.env);
    if (!program) return std::unexpected(errno_code(ENOENT));

    Prepared p;
    p.program = *program;
    p.argv_store.push_back(options.program.string());
    for (const auto& a : options.args) p.argv_store.push_back(a);
    for (const auto& [k, v] : options.env) p.env_store.push_back(k + "=" + v);
    for (auto& s : p.argv_store) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    for (auto& s : p.env_store) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);
    if (options.working_dir) p.cwd = options.working_dir->string();

    // Parent ends are [0] for reading (stdout, stderr) and [1] for writing (stdin).
    base::UniqueFd child_ends[3], parent_ends[3];
    base::UniqueFd null_fd;
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code());
            if (i == 0) child_ends[i] = base::UniqueFd(fds[0]), parent_ends[i] = base::UniqueFd(fds[1]);
            else child_ends[i] = base::UniqueFd(fds[1]), parent_ends[i] = base::UniqueFd(fds[0]);
        } else if (modes[i] == Stdio::null) {
            if (null_fd.get() < 0) {
                null_fd = base::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (null_fd.get() < 0) return std::unexpected(errno_code());
            }
        }
    }
    auto child_fd = [&](int i) {
        if (modes[i] == Stdio::pipe) return child_ends[i].get();
        if (modes[i] == Stdio::null) return null_fd.get();
        return -1;
    };

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    base::UniqueFd report_read(report[0]), report_write(report[1]);

    struct Forked {
        pid_t pid;
        int pidfd;
        int error;
    };
    ChildStart start{p.program.c_str(),
                     p.argv.data(),
                     p.envp.data(),
                     p.cwd.empty() ? nullptr : p.cwd.c_str(),
                     ::getpid(),
                     {child_fd(0), child_fd(1), child_fd(2)},
                     report_write.get(),
                     failpoint::at(failpoint::child_close_range) != failpoint::Fault::none};
    Forked forked = Spawner::get().run([&]() -> Forked {
        const pid_t pid = start_child(start);
        if (pid < 0) return {-1, -1, errno};
        ::setpgid(pid, pid);  // also in the child; whichever runs first wins the race
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        return {pid, pidfd, 0};
    });
    if (forked.pid < 0) return std::unexpected(errno_code(forked.error));
    report_write.reset();
    for (auto& f : child_ends) f.reset();
    null_fd.reset();

    auto state = std::make_shared<Child::State>();
    state->pid = forked.pid;
    state->pidfd = forked.pidfd;

    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        int st;
        while (::waitpid(forked.pid, &st, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(state->mu);
            state->reaped = true;
        }
        return std::unexpected(errno_code(exec_errno));
    }

    Child child;
    child.state_ = std::move(state);
    if (parent_ends[0].get() >= 0) child.stdin_.emplace(ex, parent_ends[0].release());
    if (parent_ends[1].get() >= 0) child.stdout_.emplace(ex, parent_ends[1].release());
    if (parent_ends[2].get() >= 0) child.stderr_.emplace(ex, parent_ends[2].release());
    return child;
}

asio::awaitable<std::expected<Child, std::error_code>> spawn_child_async(asio::any_io_executor ex,
                                                                         ChildOptions options) {
    auto task = async::run_blocking([&ex, &options] { return spawn_child(ex, options); });
    auto spawned = co_await std::move(task);
    if (!spawned) co_return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    co_return std::move(*spawned);
}

}  // namespace gf::core
