/*
 * Keeps a fixed number of coroutines busy on one worker, all drawing request numbers from a shared
 * atomic counter and each storing a round trip in that request's own slot. When the last coroutine
 * ends, the worker is shut down and the io_context stopped; the timings are sorted and read only
 * after both threads have finished.
 */
#pragma once
// Drives classify requests through a PyWorker with a fixed number in flight
// and reports throughput and round-trip percentiles.
#include "curator/worker/py_worker.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace gf::worker::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Figures {
    double per_second = 0;
    double p50_ms = 0, p99_ms = 0;
    std::size_t answered = 0, total = 0;
};

// The references must stay valid until the lane ends; drive keeps them in its own frame and joins
// the threads before leaving.
inline asio::awaitable<void> lane(PyWorker& w, const std::vector<std::filesystem::path>& paths, std::atomic<std::size_t>& next,
                                  std::size_t count, std::vector<double>& rtt_ms, std::atomic<std::size_t>& answered) {
    for (;;) {
        // Each number goes to one lane, so writes to rtt_ms never share a slot and need no lock.
        // Every lane overshoots once on its way out: 100 requests on 8 lanes leave next at 108.
        std::size_t i = next.fetch_add(1);
        if (i >= count) co_return;
        auto t0 = Clock::now();
        // Paths are reused in turn, so with 3 paths request 7 takes paths[1]; the list must not be
        // empty.
        auto r = co_await w.classify("req:" + std::to_string(i), paths[i % paths.size()]);
        // Recorded for failed requests too, so they count in the percentiles though not in
        // answered.
        rtt_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r && !r->output.error) answered.fetch_add(1);
    }
}

// `count` requests over `paths`, `in_flight` at a time, on a two-thread runtime.
inline Figures drive(PyWorker& w, const std::vector<std::filesystem::path>& paths, std::size_t count, int in_flight) {
    asio::io_context io;
    std::vector<double> rtt(count, 0);
    std::atomic<std::size_t> next{0}, answered{0};
    Clock::time_point t0, t1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Finished before t0 is taken, so start-up is not part of the throughput.
        co_await w.warm_up();
        t0 = Clock::now();
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> done{0};
        // Counts a lane as done even if it ended by an exception; otherwise the wait below would
        // not end.
        for (int k = 0; k < in_flight; ++k)
            asio::co_spawn(ex, lane(w, paths, next, count, rtt, answered), [&](std::exception_ptr) { ++done; });
        asio::steady_timer t(ex);
        // Waiting on a timer frees the thread for the lanes, at the price of t1 being up to a poll
        // late.
        while (done.load() < in_flight) {
            t.expires_after(std::chrono::microseconds(200));
            co_await t.async_wait(asio::use_awaitable);
        }
        t1 = Clock::now();
        co_await w.shutdown_worker();
    }, [&](std::exception_ptr) { io.stop(); });
    std::thread extra([&] { io.run(); });
    io.run();
    extra.join();
    std::sort(rtt.begin(), rtt.end());
    Figures f;
    f.total = count;
    f.answered = answered.load();
    f.per_second = count / std::chrono::duration<double>(t1 - t0).count();
    // Needs count to be at least 1. For 1000 requests p50 is index 500 and p99 index 990.
    f.p50_ms = rtt[count / 2];
    f.p99_ms = rtt[std::min(count - 1, count * 99 / 100)];
    return f;
}

inline PyWorkerConfig bench_config(std::filesystem::path script, std::filesystem::path home) {
    PyWorkerConfig c;
    c.python = "/usr/bin/python3";
    c.script = std::move(script);
    c.home = std::move(home);
    c.limits.classify_timeout = std::chrono::seconds(60);
    return c;
}

}  // namespace gf::worker::bench
