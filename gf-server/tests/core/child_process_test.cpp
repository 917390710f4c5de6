/*
 * Starts real programs through spawn_child and spawn_child_async and checks both sides: what the
 * child sees (environment, folder, process group, descriptors, signals) and what the parent gets
 * back (output, exit status, start errors). Most tests build ChildOptions, start the child, then
 * drive one coroutine with run_async on a local io_context that also serves the child's pipes.
 * Inside such a coroutine the pipe ends are taken first, output is read to its end, and the exit
 * is awaited last. The later tests cover how a child ends: killed, dropped, left running after a
 * cancelled wait, or orphaned by its parent's death.
 */
#include "core/child_process.hpp"
#include "core/failpoint.hpp"

#include "gf/async/race.hpp"
#include "support/child_procs.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace gf::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gf::test::process_alive;

// Asio reports end of file as an error code, and redirect_error keeps it from being thrown, so the
// end of the stream simply leaves the loop. Any other read error ends it the same way and returns
// the text so far. The pipe is held by reference, so the caller keeps it alive until the await is
// done.
asio::awaitable<std::string> read_all(Pipe& pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        out.append(buf, n);
    }
    co_return out;
}

// Sets just the program and its arguments. Tests change the other fields on the returned value
// before they start it.
ChildOptions python(std::string code) {
    ChildOptions o;
    o.program = "/usr/bin/python3";
    o.args = {"-c", std::move(code)};
    return o;
}

TEST(ChildProcess, PipesEnvironmentFolderAndGroup) {
    asio::io_context io;
    gf::test::TempDir dir("gf-child");
    ::setenv("GF_CHILD_DROPPED", "1", 1);
    // The script reads stdin to its end before it prints, so nothing arrives on stdout until the
    // parent closes its end of that pipe. Exit code 7 cannot be mistaken for success or for
    // Python's own code 1 after an exception.
    auto o = python(
        "import os, sys; data = sys.stdin.read(); "
        "print(data.upper(), os.environ.get('GF_CHILD_VAR'), 'GF_CHILD_DROPPED' in os.environ, os.getcwd(), "
        "os.getpgid(0) == os.getpid(), flush=True); "
        "print('to stderr', file=sys.stderr); sys.exit(7)");
    // The variable is set in this process, so the False expected below shows that the child gets
    // the edited map and not simply the parent's environment.
    o.env.erase("GF_CHILD_DROPPED");
    o.env["GF_CHILD_VAR"] = "set";
    o.working_dir = dir.path();
    auto child = spawn_child(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message();
    // The child is outside the test's process group; the script's last printed value adds that it
    // leads a group of its own.
    EXPECT_NE(::getpgid(child->pid()), ::getpgid(0));
    // The child comes in as a parameter and not as a capture: parameters are kept in the coroutine
    // frame, while captures stay in the lambda object.
    auto result = gf::test::run_async(io, [](Child& c) -> asio::awaitable<std::pair<std::string, std::string>> {
        auto in = c.take_stdin();
        auto out = c.take_stdout();
        auto err = c.take_stderr();
        // The temporary string lives until the end of the full co_await expression, so the buffer
        // stays valid for the whole write.
        co_await asio::async_write(*in, asio::buffer(std::string("hello")), asio::use_awaitable);
        // This is the end of file that sys.stdin.read() waits for. Without it the child would not
        // print and the read below would hang.
        in->close();
        // Reading one pipe after the other works because the child writes little to stderr. A
        // child that filled the stderr pipe would block with stdout still open, and this read
        // would not end.
        std::string o1 = co_await read_all(*out);
        std::string e1 = co_await read_all(*err);
        auto st = co_await c.wait();
        EXPECT_TRUE(st);
        // A plain check instead of ASSERT_TRUE, because the ASSERT macros use a return statement,
        // which a coroutine may not contain.
        if (st) {
            EXPECT_EQ(st->code, 7);
            EXPECT_EQ(st->signal, 0);
        }
        co_return std::pair{o1, e1};
    }(*child));
    // os.getcwd() gives the path with symbolic links resolved, hence canonical() on the expected
    // side.
    EXPECT_EQ(result.first, "HELLO set False " + std::filesystem::canonical(dir.path()).string() + " True\n");
    EXPECT_EQ(result.second, "to stderr\n");
    EXPECT_TRUE(child->exited());
    EXPECT_FALSE(child->take_stdout());  // taken once
}

// A program that cannot be started must show up as an error from spawn_child itself, not as a
// child that exits at once with some code.
TEST(ChildProcess, StartErrors) {
    asio::io_context io;
    gf::test::TempDir dir("gf-child");
    gf::test::write_file(dir / "plain.txt", "not a program");
    // With no execute bit set for anyone, exec refuses the file, for root as well.
    std::filesystem::permissions(dir / "plain.txt", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::filesystem::path program;
        std::errc expected;
    };
    const Case cases[] = {
        {"/nonexistent/python3", std::errc::no_such_file_or_directory},
        {"gf-no-such-program-anywhere", std::errc::no_such_file_or_directory},
        {dir / "plain.txt", std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        ChildOptions o;
        o.program = c.program;
        auto child = spawn_child(io.get_executor(), o);
        ASSERT_FALSE(child) << c.program;
        EXPECT_TRUE(child.error() == c.expected) << c.program << ": " << child.error().message();
    }
    // The interpreter is the one the other tests run, so the error expected here points to the
    // folder and not to the program.
    ChildOptions bad_dir = python("pass");
    bad_dir.working_dir = "/nonexistent-folder";
    auto refused = spawn_child(io.get_executor(), bad_dir);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == std::errc::no_such_file_or_directory);
}

// A descriptor the server holds without close-on-exec (a socket, a pipe end)
// never reaches a child, with close_range's flag and without it (older kernels).
TEST(ChildProcess, DescriptorsWithoutCloseOnExecStayOut) {
    asio::io_context io;
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    // Far above the rest, so a scan that stops early would miss it.
    const int high = ::fcntl(leaked[1], F_DUPFD, 900);
    // F_DUPFD picks the lowest free number from 900 up and leaves close-on-exec off in the copy.
    // The call fails where the descriptor limit is 900 or lower, which stops the test here.
    ASSERT_GE(high, 900);
    for (bool old_kernel : {false, true}) {
        // Armed for one hit, in the second round only, so that the start has to take its other way
        // of closing descriptors.
        if (old_kernel) gf::failpoint::arm_hits(gf::failpoint::child_close_range, gf::failpoint::Fault::io_error, 1);
        const auto failed_before = gf::failpoint::failures(gf::failpoint::child_close_range);
        // fstat fails on a number that is not open, so the printed list holds just the descriptors
        // that got through.
        auto o = python("import os\nopen_fds = []\nfor fd in (" + std::to_string(leaked[0]) + ", " +
                        std::to_string(leaked[1]) + ", " + std::to_string(high) +
                        "):\n    try:\n        os.fstat(fd); open_fds.append(fd)\n    except OSError:\n        pass\n"
                        "print(open_fds, flush=True)");
        o.out = Stdio::pipe;
        auto child = spawn_child(io.get_executor(), o);
        ASSERT_TRUE(child) << child.error().message();
        // Proves which path ran: one injected failure in the second round and none in the first.
        // Without this check the second round could pass by repeating the first.
        EXPECT_EQ(gf::failpoint::failures(gf::failpoint::child_close_range) - failed_before, old_kernel ? 1u : 0u);
        auto out = gf::test::run_async(io, [](Child& c) -> asio::awaitable<std::string> {
            auto pipe = c.take_stdout();
            std::string text = co_await read_all(*pipe);
            (void)co_await c.wait();
            co_return text;
        }(*child));
        EXPECT_EQ(out, "[]\n") << (old_kernel ? "without close_range's flag" : "with close_range");
    }
    gf::failpoint::disarm_all();
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(high);
}

// A start copies nothing of the server: its pages are not left to fault on
// the next write (a fork did that to every page of the process), and the
// child gets no blocked or ignored signal of the server's, SIGPIPE included.
TEST(ChildProcess, AStartLeavesTheServersMemoryAloneAndTheChildsSignalsClean) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer builds start children with a copy of the process";
#endif
    asio::io_context io;
    // 64 MiB is 16384 pages of 4096 bytes, far more than the faults a start causes by itself.
    constexpr std::size_t bytes = 64u << 20;
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ::madvise(mem, bytes, MADV_NOHUGEPAGE);  // counted page by page
    // volatile keeps the compiler from dropping or merging the reads and writes that touch the
    // pages.
    auto* pages = static_cast<volatile char*>(mem);
    const long page = ::sysconf(_SC_PAGESIZE);
    // One write per page is enough to make that page fault if it is not mapped writable.
    auto touch = [&] {
        for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page)) pages[at] = pages[at] + 1;
    };
    // Counts the faults of the whole process that needed no disk access, which is the kind a first
    // write or a copied page causes.
    auto faults = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_minflt;
    };
    // Maps every page before the first count, so that the second round faults only if the start
    // took write access away.
    touch();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
    ChildOptions o;
    o.program = "/bin/cat";
    // cat opens this path itself, so the status it prints is that of the child.
    o.args = {"/proc/self/status"};
    const long before = faults();
    auto child = spawn_child(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message();
    touch();
    const long after = faults();
    ::signal(SIGUSR2, SIG_DFL);
    ::munmap(mem, bytes);
    // The margin leaves room for the faults of the start itself, while pages shared by a fork
    // would add about 16384.
    EXPECT_LT(after - before, 1000) << "16384 pages, each faulted again after the start";
    auto status = gf::test::run_async(io, [](Child& c) -> asio::awaitable<std::string> {
        auto out = c.take_stdout();
        std::string text = co_await read_all(*out);
        co_await c.wait();
        co_return text;
    }(*child));
    // The value starts name.size() + 3 characters after the match, past the line feed, the name,
    // the colon and the tab: 9 characters for SigBlk. It ends at the next line feed.
    auto field = [&](const std::string& name) {
        const auto at = status.find("\n" + name + ":\t");
        return at == std::string::npos ? std::string("missing")
                                       : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
    };
    // In these hexadecimal masks signal n is worth 1 << (n - 1): signal 12 gives 0x800, and an
    // ignored signal 13 would add 0x1000.
    EXPECT_EQ(field("SigBlk"), "0000000000000000");
    // SIGUSR2 (bit 12) stays ignored, as an exec keeps it; SIGPIPE (bit 13) does not.
    EXPECT_EQ(field("SigIgn"), "0000000000000800");
}

// From a coroutine on the loop: started on the blocking pool, with pipes
// on the caller's executor and the same errors as spawn_child.
TEST(ChildProcess, StartedOffTheLoopFromACoroutine) {
    asio::io_context io;
    auto seen = gf::test::run_async(io, []() -> asio::awaitable<std::pair<std::string, std::error_code>> {
        auto ex = co_await asio::this_coro::executor;
        auto spawning = spawn_child_async(ex, python("print('started', flush=True)"));
        // An awaitable is move-only and starts when it is awaited, so a named one has to be moved
        // into co_await.
        auto child = co_await std::move(spawning);
        // The message goes into the text, so a failed start shows its reason in the comparison
        // with "started".
        if (!child) co_return std::pair{std::string("spawn failed: ") + child.error().message(), std::error_code()};
        auto out = child->take_stdout();
        auto reading = read_all(*out);
        auto text = co_await std::move(reading);
        auto waiting = child->wait();
        (void)co_await std::move(waiting);
        ChildOptions missing;
        missing.program = "/nonexistent/python3";
        auto refusing = spawn_child_async(ex, missing);
        auto refused = co_await std::move(refusing);
        co_return std::pair{text, refused ? std::error_code() : refused.error()};
    }());
    EXPECT_EQ(seen.first, "started\n");
    EXPECT_TRUE(seen.second == std::errc::no_such_file_or_directory) << seen.second.message();
}

TEST(ChildProcess, BareNameFoundOnPath) {
    asio::io_context io;
    ChildOptions o;
    o.program = "true";
    o.in = o.out = o.err = Stdio::null;
    auto child = spawn_child(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message();
    // Nothing runs the io_context in this test, so this wait has to work without the loop.
    auto st = child->wait_blocking();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
}

TEST(ChildProcess, TerminateAndDropLeaveNoZombie) {
    asio::io_context io;
    // The sleep far outlasts the test, so an early end can come only from a kill.
    auto o = python("import time; time.sleep(60)");
    auto killed = spawn_child(io.get_executor(), o);
    ASSERT_TRUE(killed);
    // Saved before the wait, to look the process up once it has been reaped.
    int pid = killed->pid();
    EXPECT_FALSE(killed->terminate());
    auto st = gf::test::run_async(io, killed->wait());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(killed->terminate());  // already reaped: nothing to do

    // Dropping a running child kills it and a background thread reaps it.
    int dropped_pid;
    {
        auto dropped = spawn_child(io.get_executor(), o);
        ASSERT_TRUE(dropped);
        dropped_pid = dropped->pid();
    }
    // A zombie still has its folder under /proc, so the missing folder proves that the child was
    // both killed and reaped. The reaping happens on another thread, hence the polling.
    const bool gone =
        gf::test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(dropped_pid)); });
    EXPECT_TRUE(gone) << "child " << dropped_pid << " still present (zombie or running)";
}

TEST(ChildProcess, WaitCanBeCancelled) {
    asio::io_context io;
    auto child = spawn_child(io.get_executor(), python("import time; time.sleep(60)"));
    ASSERT_TRUE(child);
    bool timed_out = gf::test::run_async(io, [](Child& c) -> asio::awaitable<bool> {
        // The child sleeps for 60 seconds, so the 200 ms limit comes first and the result holds no
        // value. The cancelled wait must not mark the child as exited.
        auto r = co_await gf::async::with_timeout(c.wait(), 200ms);
        co_return !r.has_value();
    }(*child));
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(child->exited());
}

// The server dying (SIGKILL, no cleanup) takes its children along. A helper
// copy of this test program plays the server.
TEST(ChildProcess, ChildDiesWithTheServer) {
    // The copy started further down runs this same test with the variable set and takes this
    // branch. It reports its child's pid and then pauses, so that it is still running, with its
    // Child object alive, when SIGKILL arrives.
    if (const char* role = std::getenv("GF_CHILD_HELPER_FD")) {
        asio::io_context io;
        ChildOptions o = python("import time; time.sleep(60)");
        o.in = o.out = o.err = Stdio::null;
        auto child = spawn_child(io.get_executor(), o);
        // A failed start is reported as -1, which the parent's check for a positive pid turns into
        // a test failure.
        int pid = child ? child->pid() : -1;
        int fd = std::atoi(role);
        ssize_t w = ::write(fd, &pid, sizeof pid);
        (void)w;
        ::pause();
        return;
    }
    int report[2];
    // pipe() leaves close-on-exec off, so the write end stays open across the exec and its number
    // can be handed over in the environment.
    ASSERT_EQ(::pipe(report), 0);
    pid_t server = ::fork();
    if (server == 0) {
        ::close(report[0]);
        std::string fd = std::to_string(report[1]);
        ::setenv("GF_CHILD_HELPER_FD", fd.c_str(), 1);
        ::execl("/proc/self/exe", "test-worker", "--gtest_filter=ChildProcess.ChildDiesWithTheServer", nullptr);
        ::_exit(127);
    }
    ::close(report[1]);
    int grandchild = -1;
    // The parent has closed its own write end, so a helper that dies without reporting makes this
    // read return 0 bytes instead of blocking.
    ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(report[0]);
    ASSERT_GT(grandchild, 0);
    // Checked before the kill, so that the later death can be put down to it.
    EXPECT_TRUE(process_alive(grandchild));
    ::kill(server, SIGKILL);
    int st;
    ::waitpid(server, &st, 0);
    // The grandchild is not a child of this process and cannot be waited for, so its end is
    // polled.
    const bool dead = gf::test::eventually([&] { return !process_alive(grandchild); });
    EXPECT_TRUE(dead);
}

}  // namespace
}  // namespace gf::core
