#pragma once
// "The runtime": one io_context run by one thread per logical processor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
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
    // Stops the loop and joins the threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }

    // Runs `main` to completion; an exception it throws is rethrown.
    void run(asio::awaitable<void> main);

    static std::size_t default_threads();

private:
    void stop_and_join();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace gf::core
