#pragma once
// "The runtime": one io_context run by one thread per logical processor, for
// the async main, jobs and background tasks; beside it, for connections, one
// io_context per two logical processors, each run by a thread of its own. A
// connection lives its whole life on one thread, so its completions never
// cross threads or wait in a strand's queue.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace gf::core {

namespace asio = boost::asio;

class Runtime {
public:
    // Starts the worker threads (the caller's thread joins them in run());
    // throws std::system_error when a thread cannot be created.
    explicit Runtime(std::size_t threads = default_threads());
    // Stops every loop and joins the threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }

    // The connection loops, one executor each; each loop is run by exactly
    // one thread, so its executor is a strand of its own.
    const std::vector<asio::any_io_executor>& connection_executors() const { return connection_executors_; }

    // Runs `main` to completion; an exception it throws is rethrown.
    void run(asio::awaitable<void> main);

    static std::size_t default_threads();
    // The number of connection loops beside `threads` shared threads.
    static std::size_t connection_loops(std::size_t threads);

private:
    // An io_context whose handlers can be dropped before it is destroyed.
    struct Loop : asio::io_context {
        using asio::io_context::io_context;
        using asio::execution_context::shutdown;
    };
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    void stop_and_join();
    void shut_down_loops();

    Loop io_;
    std::optional<Guard> work_;
    std::vector<std::unique_ptr<Loop>> connections_;
    std::vector<Guard> connection_work_;
    std::vector<asio::any_io_executor> connection_executors_;
    std::vector<std::thread> workers_;
};

// After Runtime::run: a blocking task still running then (a catalog write
// or read behind another program's lock, a write to a hung disk) would post its
// completion into loops about to be destroyed and tear down the frame it
// resumes on its own thread, while the process destroys what that frame
// uses. Such a task gets `grace` to finish; past it the process ends at once
// with `status`, leaving the task and everything it uses alone (SQLite's log
// and the cache's temporary files make that as safe as a power cut).
void exit_if_blocking_work_left(std::chrono::steady_clock::duration grace, int status);

}  // namespace gf::core
