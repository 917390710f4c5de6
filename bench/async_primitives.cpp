// Cost of the runtime primitives on one io_context thread: channel hand-off
// next to Asio's own concurrent_channel, mutex lock/unlock (uncontended and
// handed between tasks), broadcast fan-out, and a blocking-pool round trip.
#include "gf/async/blocking.hpp"
#include "gf/async/broadcast.hpp"
#include "gf/async/channel.hpp"
#include "gf/async/mutex.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace asio = boost::asio;
using namespace gf::async;

namespace {

// Each benchmark iteration builds a fresh io_context, spawns its coroutines and calls io.run(),
// which returns once they are done. Nothing runs before that call, and one thread makes it, so the
// coroutines can add to plain long counters through references to the benchmark's locals.
// Consumers loop until the producer closes the channel or broadcast, so that close is what ends a
// run. Building and destroying the context and the primitive is part of the timed work.
constexpr int kMessages = 10000;

asio::awaitable<void> produce(Channel<int>& ch, int n) {
    for (int i = 0; i < n; ++i) {
        auto op = ch.send(i);
        co_await std::move(op);
    }
    ch.close();
}

asio::awaitable<void> consume(Channel<int>& ch, long& sum) {
    for (;;) {
        auto op = ch.receive();
        auto v = co_await std::move(op);
        if (!v) break;
        sum += *v;
    }
}

void channel_handoff(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        Channel<int> ch(64);
        long sum = 0;
        asio::co_spawn(io, consume(ch, sum), asio::detached);
        asio::co_spawn(io, produce(ch, kMessages), asio::detached);
        io.run();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(channel_handoff);

using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

asio::awaitable<void> produce_asio(AsioChannel& ch, int n) {
    for (int i = 0; i < n; ++i) {
        // The error code is part of the message and arrives as the receiver's ec, so each value
        // travels with a default-constructed one, meaning success.
        auto op = ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
        co_await std::move(op);
    }
    ch.close();
}

asio::awaitable<void> consume_asio(AsioChannel& ch, long& sum) {
    for (;;) {
        // as_tuple hands the error back as a value; with use_awaitable alone the close at the end
        // of a run would throw instead of ending the loop.
        auto op = ch.async_receive(asio::as_tuple(asio::use_awaitable));
        auto [ec, v] = co_await std::move(op);
        if (ec) break;
        sum += v;
    }
}

void baseline_asio_concurrent_channel(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        AsioChannel ch(io, 64);
        long sum = 0;
        asio::co_spawn(io, consume_asio(ch, sum), asio::detached);
        asio::co_spawn(io, produce_asio(ch, kMessages), asio::detached);
        io.run();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(baseline_asio_concurrent_channel);

asio::awaitable<void> lock_loop(Mutex& m, int n, long& counter) {
    for (int i = 0; i < n; ++i) {
        auto op = m.lock();
        auto g = co_await std::move(op);
        ++counter;
        if (i % 16 == 0) {
            // Hold it across a suspension so that the other tasks queue up.
            auto ex = co_await asio::this_coro::executor;
            auto hop = asio::post(ex, asio::use_awaitable);
            co_await std::move(hop);
        }
    }
}

void mutex_lock(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        asio::io_context io;
        Mutex m;
        long counter = 0;
        // With 1 task each lock finds the mutex free; with 8, each task takes 1250 locks and
        // queues whenever another holds the mutex across its hop.
        for (int t = 0; t < tasks; ++t) asio::co_spawn(io, lock_loop(m, kMessages / tasks, counter), asio::detached);
        io.run();
        benchmark::DoNotOptimize(counter);
    }
    // Divides first, to count the locks really taken: 8 tasks give 1250 * 8 = 10000, but 3 would
    // give 3333 * 3 = 9999.
    state.SetItemsProcessed(state.iterations() * (kMessages / tasks) * tasks);
}
BENCHMARK(mutex_lock)->Arg(1)->Arg(8);

asio::awaitable<void> follow(Broadcast<int>::Receiver rx, long& seen) {
    for (;;) {
        auto op = rx.receive();
        auto r = co_await std::move(op);
        if (std::holds_alternative<Closed>(r)) break;
        ++seen;
    }
}

asio::awaitable<void> announce(Broadcast<int>& b, int n) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
        b.send(i);
        // send() is not awaited, so without this hop the loop would publish all 10000 values
        // before a follower ran, more than the 8192 the broadcast is built with. Hopping at i = 0,
        // 64, 128 and so on gives the followers a turn after at most 64 sends.
        if (i % 64 == 0) {
            auto hop = asio::post(ex, asio::use_awaitable);
            co_await std::move(hop);
        }
    }
    b.close();
}

void broadcast_fanout_16(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        Broadcast<int> b(8192);
        long seen = 0;
        // Subscribing here, not inside follow(), means all 16 receivers exist before the first
        // send.
        for (int r = 0; r < 16; ++r) asio::co_spawn(io, follow(b.subscribe(), seen), asio::detached);
        asio::co_spawn(io, announce(b, kMessages), asio::detached);
        io.run();
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * kMessages * 16);
}
BENCHMARK(broadcast_fanout_16);

asio::awaitable<void> blocking_calls(int n, long& sum) {
    for (int i = 0; i < n; ++i) {
        auto op = run_blocking([i] { return i; });
        // Awaited before the next call starts, so the figure is the latency of one call, not the
        // throughput of the pool.
        auto r = co_await std::move(op);
        sum += *r;
    }
}

void run_blocking_round_trip(benchmark::State& state) {
    constexpr int calls = 1000;
    for (auto _ : state) {
        asio::io_context io;
        long sum = 0;
        asio::co_spawn(io, blocking_calls(calls, sum), asio::detached);
        io.run();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(run_blocking_round_trip);

}  // namespace

BENCHMARK_MAIN();
