#pragma once
// Runs one coroutine to completion on a private io_context (with worker
// threads when asked), or on one other threads already run, rethrowing what
// it throws. For tests and benches only.
#include <boost/asio.hpp>

#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gf::test {

template <typename T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> aw, int threads = 1) {
    std::exception_ptr error;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
        io.stop();
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    io.restart();
    if (error) std::rethrow_exception(error);
    if (!result) throw std::logic_error("run_async: the loop stopped before the coroutine finished");
    return std::move(*result);
}

inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> aw, int threads = 1) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    io.restart();
    if (error) std::rethrow_exception(error);
    if (!done) throw std::logic_error("run_async: the loop stopped before the coroutine finished");
}

// On an io_context other threads are running; waits as long as it takes.
template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(io, std::move(aw), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    return f.get();
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
    std::promise<void> p;
    auto f = p.get_future();
    boost::asio::co_spawn(io, std::move(aw), [&p](std::exception_ptr e) {
        if (e) p.set_exception(e);
        else p.set_value();
    });
    f.get();
}

}  // namespace gf::test
