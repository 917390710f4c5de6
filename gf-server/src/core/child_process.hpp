#pragma once
// Child processes with piped standard streams, driven by the Asio loop.
// Every child gets its own process group (a terminal Ctrl+C reaches only the
// server, which then decides how long the child may live), dies with the
// server (PR_SET_PDEATHSIG), and is always reaped: dropping the last handle of
// a running child kills its group and leaves the reaping to a background
// thread, so no zombie is ever left behind.
#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace gf::core {

namespace asio = boost::asio;

using Pipe = asio::posix::stream_descriptor;

// What one standard stream of the child is connected to.
enum class Stdio { pipe, null, inherit };

// Variables of a child's environment, by name.
using Environment = std::map<std::string, std::string>;

// The server's own environment as it is now.
Environment current_environment();

// The environment of our Python scripts (worker and training steps): the
// server's own without the `hidden` keys and the image-site account secrets,
// which no script needs, with unbuffered UTF-8 output.
Environment python_script_environment(const std::vector<std::string>& hidden);

struct ChildOptions {
    // A bare name (no slash) is looked up on the PATH of the child's environment.
    std::filesystem::path program;
    std::vector<std::string> args;
    Environment env = current_environment();
    std::optional<std::filesystem::path> working_dir;
    Stdio in = Stdio::pipe;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::pipe;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    int signal = 0;  // 0 when it exited by itself
    bool success() const { return signal == 0 && code == 0; }
};

class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // kills the group of a child still running

    int pid() const;

    // Each pipe can be taken once; nullopt when it was not asked for or is gone.
    std::optional<Pipe> take_stdin();
    std::optional<Pipe> take_stdout();
    std::optional<Pipe> take_stderr();

    // Waits for the exit (cancellable); several waits may run, each gets the status.
    asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

    // Blocks the calling thread until the exit: for blocking-pool work only.
    std::expected<ExitStatus, std::error_code> wait_blocking();

    // True once the exit has been collected.
    bool exited() const;
    std::optional<ExitStatus> exit_status() const;

    // SIGKILL to the child's group unless it was already reaped.
    std::error_code terminate();

    struct State;

private:
    friend std::expected<Child, std::error_code> spawn_child(const asio::any_io_executor&, const ChildOptions&);
    Child() = default;
    std::shared_ptr<State> state_;
    std::optional<Pipe> stdin_, stdout_, stderr_;
};

// Starts the child. Errors: the program could not be found or executed (the
// errno of the failed exec, e.g. ENOENT), or pipes/fork failed.
std::expected<Child, std::error_code> spawn_child(const asio::any_io_executor& ex, const ChildOptions& options);

// spawn_child from a loop thread: the fork (page tables of the whole server)
// and the wait for the child's exec run on the blocking pool, so the loop
// goes on meanwhile. A pool task that fails gives resource_unavailable_try_again.
asio::awaitable<std::expected<Child, std::error_code>> spawn_child_async(asio::any_io_executor ex, ChildOptions options);

}  // namespace gf::core
