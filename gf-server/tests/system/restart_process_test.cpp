// The restart of the real program: the old process hands the port over to a
// new one started with the same arguments, in the app folder, reading the
// saved settings afresh; a copy that cannot start leaves the old one serving.
#include "support/eventually.hpp"
#include "support/http_client_test.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Starts the real server program as a child process, drives it over HTTP, and examines the copy
// that follows a restart through /proc and the settings page. The fixture prepares a home folder,
// a free port, an environment and a fake browser opener. A test spawns the program, waits until it
// is healthy, and only then sends requests. After a restart the old process has to be reaped
// before the new one is looked up by name among our children. A `Proc` holds the pid, so a test
// that stops early still kills what it started.
extern char** environ;

namespace gf::system_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using gf::test::free_port;
using gf::test::gleanfold_binary;

// A file that cannot be opened gives an empty string. `children_named` relies on this when a
// process vanishes between the listing and the read. Binary mode keeps the NUL bytes that
// `split_nul` cuts at.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A NUL ends a piece rather than separating two, which is how /proc lays out cmdline and environ.
// Empty pieces are kept: "a\0\0b\0" gives "a", "" and "b", with no fourth piece after the last
// NUL.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto end = s.find('\0', pos);
        // Text without a closing NUL still yields its last piece.
        if (end == std::string::npos) end = s.size();
        out.emplace_back(s, pos, end - pos);
        pos = end + 1;
    }
    return out;
}

// A program started with its output in a file, killed when the test ends
// without having seen it exit.
struct Proc {
    pid_t pid = -1;
    ~Proc() {
        // With no process held the pid is -1, and kill(-1) would signal every process this user
        // may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or nullopt when still running after the guard time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // WNOHANG returns 0 at once while the child still runs, so the time limit stays in
            // force.
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // Once reaped, the number may be given to another process, so it is forgotten here
                // and the destructor has nothing to kill.
                pid = -1;
                // An exit with 3 gives 3, an end by SIGKILL gives -9. A crash can therefore not
                // pass for the expected 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        // The pid stays set, so the destructor still kills a process that outlived the limit.
        return std::nullopt;
    }
};

// Returns the pid, or -1 when the start failed. The child gets `env` as pass_sanitizer_options
// leaves it, not the environment of the test process, so variables of the developer's shell do not
// come through by themselves.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const fs::path& cwd, const fs::path& output) {
    test::pass_sanitizer_options(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The file actions run in this order in the child. Append mode keeps earlier output when
    // another process writes to the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to follow the open above, because it copies whatever stdout is at that moment.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Comes after the open, so a relative output path is taken from the test's folder. The program
    // is started after the change, so a relative program path would be taken from `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string prog = program.string();
    // argv needs writable characters, so the arguments are copied. `prog` and `a` must stay alive
    // and unchanged until posix_spawn returns.
    std::vector<std::string> a = args;
    std::vector<char*> argv{prog.data()};
    // By reference: a copy made for each turn of the loop would leave argv with dangling pointers.
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e;
    for (const auto& [k, v] : env) e.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only when `e` is complete. Growing the vector moves its strings, and a
    // short string keeps its characters inside itself, so earlier pointers would dangle.
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Gives nullopt when the request throws, as when nobody listens yet, so callers can poll. A reply
// with an error status is still a reply and is returned.
std::optional<gf::test::HttpReply> try_request(unsigned short port, const std::string& method,
                                               const std::string& target, const std::string& body = {}) {
    try {
        gf::test::HttpRequestSpec spec;
        spec.method = method;
        spec.target = target;
        spec.body = body;
        if (method == "POST") spec.headers = {{"Content-Type", "application/json"}};
        return gf::test::http_request(port, spec);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Tries up to 600 times with pauses of 50 ms, so the pauses alone allow 30 seconds. A failed
// request and a status other than 200 both count as not ready yet.
bool wait_healthy(unsigned short port) {
    for (int i = 0; i < 600; ++i) {
        auto r = try_request(port, "GET", "/api/health");
        if (r && r->status == 200) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Direct children of this process named like the program (the restarted copy
// is re-parented to us once its parent is gone).
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto pid_text = entry.path().filename().string();
        // Only folders with all-digit names are processes; /proc holds other entries as well.
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_all(entry.path() / "stat");
        // The program name stands in parentheses and may itself contain spaces or a closing one,
        // so the last one is the end: "42 (a) b) S 7" gives the name "a) b".
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        // After the name come the state and the parent's pid, " S 7" in that example. An empty or
        // cut-off text does not give both values and is skipped.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        // A zombie has already ended and only waits to be reaped, so it is not a running copy. The
        // kernel cuts this name to 15 characters; "gleanfold" fits.
        if (ppid == ::getpid() && comm == name && state != 'Z') out.push_back(std::stoi(pid_text));
    }
    return out;
}

// Each test gets its own folder, port and environment, and may change `env` before it spawns. A
// `Proc` local to a test is destroyed before the fixture, so the process is gone before `root` is.
class RestartProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(gleanfold_binary())) << "build the gleanfold program first: " << gleanfold_binary();
        // Orphans of our children come to us, so the restarted copy can be
        // examined and waited for.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        home = root.path() / "home";
        fs::create_directories(home);
        fake_bin = root.path() / "bin";
        fs::create_directories(fake_bin);
        auto opener = fake_bin / "xdg-open";
        // Each call adds one line with its arguments, so the number of lines is the number of
        // times a browser was opened.
        gf::test::write_file(opener, "#!/bin/sh\necho \"$@\" >> '" + (root.path() / "opened.txt").string() + "'\n");
        ::chmod(opener.c_str(), 0755);
        port = free_port();
        // The fake opener's folder comes first in PATH and so wins over an installed xdg-open.
        // KEPT_BY_RESTART is a plain marker that shows whether unrelated variables survive a
        // restart.
        env = {{"GF_HOME", home.string()},
               {"GF_NO_PAUSE", "1"},
               {"KEPT_BY_RESTART", "yes"},
               {"PATH", fake_bin.string() + ":/usr/bin:/bin"}};
    }

    // Tests pass a different `python` for each text, so the path shown later tells which settings
    // were read.
    std::string config_text(const std::string& python) const {
        return "BIND_ADDR=127.0.0.1:" + std::to_string(port) + "\nOPEN_BROWSER=true\nPY_WORKER=" + python + "\n";
    }

    fs::path log() const { return root.path() / "out.txt"; }

    // Asks `running` to restart and follows the hand-over: the old copy ends
    // with status 0, and the new one (ours once its parent is gone) answers on
    // the same port.
    void restart_into(Proc& running) {
        auto r = try_request(port, "POST", "/system/restart", "{}");
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->status, 200u) << r->body;
        // Kept because `wait_exit` clears the pid when it reaps the process.
        pid_t old = running.pid;
        // Comparing with 0 also fails on nullopt, so a process that never ends is caught here.
        // Reaping comes before the search below, which could otherwise find the old copy.
        ASSERT_EQ(running.wait_exit(), 0) << read_all(log());
        (void)gf::test::eventually([&] {
            auto found = children_named("gleanfold");
            if (!found.empty()) running.pid = found.front();
            return running.pid > 0;
        });
        // Assertions here leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop the test too.
        ASSERT_GT(running.pid, 0) << "no restarted copy; output:\n" << read_all(log());
        EXPECT_NE(running.pid, old);
        ASSERT_TRUE(wait_healthy(port)) << read_all(log());
    }

    // The "Python" fact of the settings page: the PY_WORKER the copy read.
    std::string python_shown() const {
        // Problems come back as text instead of failing here, so they show up in the caller's
        // comparison.
        auto page = try_request(port, "GET", "/settings");
        if (!page) return "no reply";
        const std::string fact = "<dt>Python</dt><dd class=\"mono\">";
        auto at = page->body.find(fact);
        if (at == std::string::npos) return "no Python fact";
        at += fact.size();
        // Takes what lies between the opening tag and the next " <span", so "/opt/crlf/python3
        // <span" gives "/opt/crlf/python3".
        return page->body.substr(at, page->body.find(" <span", at) - at);
    }

    void quit(Proc& running) {
        auto r = try_request(port, "POST", "/system/quit", "{}");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(running.wait_exit(), 0) << read_all(log());
    }

    gf::test::TempDir root{"gf-restart"};
    fs::path home, fake_bin;
    unsigned short port = 0;
    std::map<std::string, std::string> env;
};

TEST_F(RestartProcess, TheNewCopyTakesOverWithTheSavedSettings) {
    gf::test::write_file(home / "config.env", config_text("/opt/first/python3"));
    gf::test::write_file(home / ".env", "");
    Proc old;
    // The space and the empty argument show whether argument boundaries survive the restart. The
    // start folder is not the home folder, so the later check of the folder means something.
    old.pid = spawn(gleanfold_binary(), {"one two", "", "three"}, env, root.path(), root.path() / "out.txt");
    ASSERT_GT(old.pid, 0);
    ASSERT_TRUE(wait_healthy(port)) << read_all(root.path() / "out.txt");

    // Save new settings the way the settings page does, then restart.
    auto saved = try_request(port, "POST", "/system/config",
                             boost::json::serialize(boost::json::object{{"text", config_text("/opt/second/python3")}}));
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no reply");
    auto restarted = try_request(port, "POST", "/system/restart", "{}");
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ(restarted->status, 200u) << restarted->body;
    EXPECT_EQ(restarted->body, R"({"ok":true})");

    // Reaps the old copy first, so that the search by name cannot return it.
    EXPECT_EQ(old.wait_exit(), 0) << read_all(root.path() / "out.txt");

    Proc fresh;
    (void)gf::test::eventually([&] {
        auto found = children_named("gleanfold");
        if (!found.empty()) fresh.pid = found.front();
        return fresh.pid > 0;
    });
    ASSERT_GT(fresh.pid, 0) << "no restarted copy; output:\n" << read_all(root.path() / "out.txt");
    auto proc = fs::path("/proc") / std::to_string(fresh.pid);

    auto cmdline = split_nul(read_all(proc / "cmdline"));
    ASSERT_FALSE(cmdline.empty());
    // The first entry is the program itself. The check above makes stepping past it valid.
    EXPECT_EQ(std::vector<std::string>(cmdline.begin() + 1, cmdline.end()),
              (std::vector<std::string>{"one two", "", "three"}));
    // The kernel reports the folder with links resolved, so the expected path is resolved as well.
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::canonical(home));
    // Holds the environment the process was started with, so it shows what the old copy handed
    // over and not what the new one read from its files.
    auto environ_list = split_nul(read_all(proc / "environ"));
    std::map<std::string, std::string> new_env;
    for (const auto& kv : environ_list) {
        auto eq = kv.find('=');
        // Cuts at the first equals sign, so a value may contain more of them.
        if (eq != std::string::npos) new_env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    EXPECT_EQ(new_env["GF_WAIT_FOR_PORT"], "1");
    EXPECT_EQ(new_env["OPEN_BROWSER"], "false");
    EXPECT_EQ(new_env["KEPT_BY_RESTART"], "yes");
    EXPECT_EQ(new_env["GF_HOME"], fs::canonical(home).string());
    // Taken from the settings files by the old copy: not handed on.
    EXPECT_EQ(new_env.count("BIND_ADDR"), 0u);
    // Uses count because operator[] would add the missing name with an empty value.
    EXPECT_EQ(new_env.count("PY_WORKER"), 0u);

    ASSERT_TRUE(wait_healthy(port)) << read_all(root.path() / "out.txt");
    auto page = try_request(port, "GET", "/settings");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->body.find("/opt/second/python3"), std::string::npos);
    // Only the first start opened the browser.
    auto opened = read_all(root.path() / "opened.txt");
    // Both saved texts say OPEN_BROWSER=true, so a single line also shows that the "false" handed
    // over outranks the file.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;

    auto quit = try_request(port, "POST", "/system/quit", "{}");
    ASSERT_TRUE(quit.has_value());
    EXPECT_EQ(quit->status, 200u);
    EXPECT_EQ(fresh.wait_exit(), 0) << read_all(root.path() / "out.txt");
}

TEST_F(RestartProcess, ACopyThatCannotStartLeavesTheServerRunning) {
    // A program file deleted while it runs cannot be started again.
    auto copy = root.path() / "copy" / "gleanfold";
    fs::create_directories(copy.parent_path());
    // A private copy, because this test deletes the program file.
    fs::copy_file(gleanfold_binary(), copy);
    gf::test::write_file(home / "config.env", config_text("/usr/bin/python3"));
    env["OPEN_BROWSER"] = "false";
    Proc server;
    server.pid = spawn(copy, {}, env, root.path(), root.path() / "out.txt");
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(wait_healthy(port)) << read_all(root.path() / "out.txt");
    // Only the name goes away. The running process keeps the file's content until it ends, so it
    // can go on serving.
    fs::remove(copy);

    auto r = try_request(port, "POST", "/system/restart", "{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500u);
    // The system's reason for the failed start reaches the caller, here for a path that no longer
    // exists.
    EXPECT_EQ(r->body, "restart failed: No such file or directory (os error 2)");
    EXPECT_EQ(r->header("content-type").value_or(""), "text/plain; charset=utf-8");
    auto health = try_request(port, "GET", "/api/health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200u);

    auto quit = try_request(port, "POST", "/system/quit", "{}");
    ASSERT_TRUE(quit.has_value());
    EXPECT_EQ(server.wait_exit(), 0) << read_all(root.path() / "out.txt");
}

// Each text is saved through the endpoint and the program restarted: a text
// the start-up reader would not take in full is refused with its line and
// reason and leaves the file alone, so the new copy reads the previous one.
TEST_F(RestartProcess, WhatASaveAcceptsIsWhatTheRestartedCopyReads) {
    // The address comes from the environment because the texts below replace the whole file
    // without naming one. Not being a file setting, it is handed on, and each copy returns to the
    // same port.
    env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["OPEN_BROWSER"] = "false";
    gf::test::write_file(home / "config.env", "PY_WORKER=/opt/start/python3\n");
    gf::test::write_file(home / ".env", "");
    Proc server;
    server.pid = spawn(gleanfold_binary(), {}, env, root.path(), log());
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(wait_healthy(port)) << read_all(log());

    const std::string backslash_hint = "; put a value with backslashes in single quotes";
    struct Case {
        const char* name;
        std::string text;
        std::string error;   // empty: saved
        std::string python;  // what the restarted copy shows
    };
    // The cases run in order on one file. A refused text expects the path of the last accepted
    // one: the start value for the first case, the CR LF value for those after it.
    const Case cases[] = {
        {"unclosed quote", "TITLE=\"my images\nMAX_OR_BRANCHES=2\nPY_WORKER=/opt/quote/python3\n",
         "line 1: a quote that is never closed: this line and every line after it would be lost", "/opt/start/python3"},
        {"CR LF", "# saved from the page\r\nMAX_OR_BRANCHES=2\r\nPY_WORKER=/opt/crlf/python3\r\n", "",
         "/opt/crlf/python3"},
        {"bad escape", "A=\\q\nPY_WORKER=/opt/escape/python3\n", "line 1: `\\q` is not a valid escape" + backslash_hint,
         "/opt/crlf/python3"},
        {"trailing backslash", "CACHE_DIR=D:/Pictures\\\nPY_WORKER=/opt/backslash/python3\n",
         "line 1: a backslash with nothing after it" + backslash_hint, "/opt/crlf/python3"},
        {"digit-first key", "MAX_OR_BRANCHES=2\n9X=1\nPY_WORKER=/opt/digit/python3\n",
         "line 2: `9X` is not a valid setting name", "/opt/crlf/python3"},
        {"byte-order mark", "\xEF\xBB\xBFPY_WORKER=/opt/bom/python3\n",
         "line 1: `\xEF\xBB\xBFPY_WORKER` is not a valid setting name", "/opt/crlf/python3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = read_all(home / "config.env");
        auto r = try_request(port, "POST", "/system/config", boost::json::serialize(boost::json::object{{"text", c.text}}));
        ASSERT_TRUE(r.has_value());
        if (c.error.empty()) {
            EXPECT_EQ(r->status, 200u) << r->body;
            std::string lf = c.text;
            // Accepted text is stored with LF line ends. Erasing the CR leaves `at` on the LF, so
            // "a\r\nb" becomes "a\nb" and the search goes on from there.
            for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) lf.erase(at, 1);
            EXPECT_EQ(read_all(home / "config.env"), lf);
        } else {
            EXPECT_EQ(r->status, 400u);
            EXPECT_EQ(r->body, boost::json::serialize(boost::json::object{{"error", c.error}}));
            EXPECT_EQ(read_all(home / "config.env"), before);
        }
        // Restarts after a refusal too, which shows that the file left in place still loads.
        ASSERT_NO_FATAL_FAILURE(restart_into(server));
        EXPECT_EQ(python_shown(), c.python);
    }

    // Written by another editor: the line ending in a backslash is skipped
    // and the line after it is read as usual.
    gf::test::write_file(home / "config.env", "CACHE_DIR=D:\\Pictures\\\nPY_WORKER=/opt/next-line/python3\n");
    // Writing the file directly goes past the endpoint, which refuses a trailing backslash in the
    // cases above.
    ASSERT_NO_FATAL_FAILURE(restart_into(server));
    EXPECT_EQ(python_shown(), "/opt/next-line/python3");
    quit(server);
}

// A rebuild or an upgrade replaces the program file while it runs: the
// restart starts the file now at that path, not the deleted one still running.
TEST_F(RestartProcess, ARebuiltProgramFileRestartsIntoTheNewBuild) {
    auto copy = root.path() / "copy" / "gleanfold";
    fs::create_directories(copy.parent_path());
    fs::copy_file(gleanfold_binary(), copy);
    env["BIND_ADDR"] = "127.0.0.1:" + std::to_string(port);
    env["OPEN_BROWSER"] = "false";
    env["PY_WORKER"] = "/usr/bin/python3";
    Proc server;
    server.pid = spawn(copy, {}, env, root.path(), log());
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(wait_healthy(port)) << read_all(log());
    pid_t first = server.pid;

    // The way a build or an installer puts a new program in place.
    auto fresh_file = copy.parent_path() / "gleanfold.new";
    fs::copy_file(gleanfold_binary(), fresh_file);
    // The rename puts a new file under the old name in one step, while the running process keeps
    // the old one. Writing into the file of a running program would be refused as busy.
    fs::rename(fresh_file, copy);
    struct stat replaced {};
    ASSERT_EQ(::stat(copy.c_str(), &replaced), 0);

    ASSERT_NO_FATAL_FAILURE(restart_into(server));
    EXPECT_NE(server.pid, first);
    auto exe = fs::path("/proc") / std::to_string(server.pid) / "exe";
    // For a deleted program file the kernel adds " (deleted)" to this link, so an exact match
    // means the file now at that path is running.
    EXPECT_EQ(fs::read_symlink(exe), copy);
    struct stat running {};
    ASSERT_EQ(::stat(exe.c_str(), &running), 0);
    // Both files have the same content, so only the inode number can tell the new one from the
    // old.
    EXPECT_EQ(running.st_ino, replaced.st_ino);
    auto health = try_request(port, "GET", "/api/health");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, R"({"ok":true,"version":"1.0.0"})");
    quit(server);
}

}  // namespace
}  // namespace gf::system_test
