#include "core/process_tree.hpp"

#include "core/awake_clock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace gf::core {

namespace {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';
};

// Small files of /proc, read whole up to `limit` bytes.
std::string read_proc_file(const std::string& path, std::size_t limit) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// "pid (name) state ppid pgrp ...": the name may hold blanks and brackets,
// so the fields are counted from its last closing bracket.
std::optional<ProcessInfo> read_info(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    int ppid = 0, pgid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &info.state, &ppid, &pgid) != 3) return std::nullopt;
    info.ppid = ppid;
    info.pgid = pgid;
    return info;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    const uid_t me = ::getuid();
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
        if (auto info = read_info(static_cast<pid_t>(pid))) out.push_back(*info);
    }
    ::closedir(dir);
    return out;
}

bool carries_mark(pid_t pid, std::string_view mark) {
    if (mark.empty()) return false;
    const std::string env = read_proc_file("/proc/" + std::to_string(pid) + "/environ", std::size_t{1} << 20);
    std::string_view rest = env;
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        if (rest.substr(0, nul) == mark) return true;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return false;
}

// Still running: neither gone nor a zombie waiting for its parent.
bool running(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    auto info = read_info(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

// Those that passed to this process are its to reap; for the others the
// call is refused harmlessly.
void reap(const std::vector<pid_t>& pids, pid_t root) {
    for (pid_t pid : pids) {
        if (pid == root) continue;  // reaped by its own handle
        int st = 0;
        (void)::waitpid(pid, &st, WNOHANG);
    }
}

}  // namespace

std::string new_process_mark(std::string_view name) {
    std::random_device rd;
    char hex[33];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return std::string(name) + "=" + hex;
}

std::vector<pid_t> find_descendants(pid_t root, std::string_view mark) {
    const pid_t self = ::getpid();
    const auto all = list_processes();
    std::unordered_multimap<pid_t, pid_t> children;
    for (const auto& p : all) children.emplace(p.ppid, p.pid);
    std::unordered_set<pid_t> found;
    std::vector<pid_t> todo;
    // The root itself only while it leads its group, as the child did: a
    // number the system gave out again belongs to someone else.
    for (const auto& p : all)
        if (p.pid == root && p.pgid == root) todo.push_back(root);
    for (const auto& p : all) {
        if (p.pid == self) continue;
        if ((root > 0 && p.pgid == root) || carries_mark(p.pid, mark)) todo.push_back(p.pid);
    }
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (pid == self || !found.insert(pid).second) continue;
        auto [b, e] = children.equal_range(pid);
        for (auto it = b; it != e; ++it) todo.push_back(it->second);
    }
    std::vector<pid_t> out;
    for (const auto& p : all)
        if (found.contains(p.pid) && p.pid != self) out.push_back(p.pid);
    return out;
}

std::size_t end_descendants(pid_t root, std::string_view mark, std::chrono::milliseconds grace) {
    constexpr auto poll = std::chrono::milliseconds(20);
    std::vector<pid_t> seen = find_descendants(root, mark);
    if (seen.empty()) return 0;
    std::unordered_set<pid_t> signalled;
    auto sweep = [&](int sig) {
        // Looked for afresh each round: one may have forked meanwhile.
        for (pid_t pid : find_descendants(root, mark)) {
            if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
            if (sig == SIGKILL || signalled.insert(pid).second) ::kill(pid, sig);
        }
    };
    auto any_running = [&] {
        reap(seen, root);
        return std::any_of(seen.begin(), seen.end(), [root](pid_t pid) { return pid != root && running(pid); });
    };
    sweep(SIGTERM);
    // On the awake clock: a pause of the server is not time the step was given.
    const auto deadline = awake_now() + grace;
    while (any_running() && awake_now() < deadline) {
        std::this_thread::sleep_for(poll);
        sweep(SIGTERM);
    }
    // Whatever ignored the request is killed; a SIGKILL cannot be refused,
    // so this ends within a few rounds.
    for (int round = 0; round < 50 && any_running(); ++round) {
        sweep(SIGKILL);
        std::this_thread::sleep_for(poll);
    }
    reap(seen, root);
    return seen.size();
}

}  // namespace gf::core
