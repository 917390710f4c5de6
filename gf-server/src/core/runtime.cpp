#include "core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "gf/async/blocking.hpp"
#include "gf/log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace gf::core {

std::size_t Runtime::default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::size_t Runtime::connection_loops(std::size_t threads) { return threads < 2 ? 1 : threads / 2; }

Runtime::Runtime(std::size_t threads) : io_(static_cast<int>(threads == 0 ? 1 : threads)) {
    if (threads == 0) threads = 1;
    work_.emplace(io_.get_executor());
    try {
        for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
        // Half as many connection loops as threads: a loop with more
        // connections finds more work per wake-up, and its thread sleeps
        // and wakes less (measured under wrk with 32 connections on 8
        // cores: 12 us of CPU per health request with 4 loops, 15 us with
        // 8). A hint of one: the scheduler keeps completions on its
        // thread's own queue and never wakes another thread for them.
        for (std::size_t i = 0; i < connection_loops(threads); ++i) {
            auto& ctx = *connections_.emplace_back(std::make_unique<Loop>(1));
            connection_work_.emplace_back(ctx.get_executor());
            connection_executors_.emplace_back(ctx.get_executor());
            workers_.emplace_back([&ctx] { ctx.run(); });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() {
    stop_and_join();
    shut_down_loops();
}

// A task left over at the end (a connection past the drain period, a run)
// may be waiting in a primitive that another loop's task owns; dropping it
// posts its abort to that loop. So every loop drops its handlers while all
// of them still exist, and once more for what the first round posted,
// before any is destroyed.
void Runtime::shut_down_loops() {
    for (int round = 0; round < 2; ++round) {
        for (auto& c : connections_) c->shutdown();
        io_.shutdown();
    }
}

void Runtime::stop_and_join() {
    work_.reset();
    connection_work_.clear();
    io_.stop();
    for (auto& c : connections_) c->stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void Runtime::run(asio::awaitable<void> main) {
    std::exception_ptr error;
    // The async main races serving against the drain timer; racing waits
    // cancel each other through slots that two threads must not touch at
    // once, so the main task runs on a strand.
    asio::co_spawn(asio::make_strand(io_), std::move(main), [&](std::exception_ptr e) {
        error = e;
        io_.stop();
    });
    io_.run();
    stop_and_join();
    if (error) std::rethrow_exception(error);
}

void exit_if_blocking_work_left(std::chrono::steady_clock::duration grace, int status) {
    const auto until = std::chrono::steady_clock::now() + grace;
    while (async::blocking_tasks_in_flight() > 0) {
        if (std::chrono::steady_clock::now() >= until) {
            log::warn("Gleanfold", "blocking tasks still running at exit; leaving them",
                      {{"tasks", static_cast<std::uint64_t>(async::blocking_tasks_in_flight())}});
            std::fflush(nullptr);
            std::_Exit(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace gf::core
