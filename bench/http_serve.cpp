// With --serve <port> <cache folder>: the server stack with the health check
// and the cache file service behind the guard on 127.0.0.1:<port>, on the runtime, for
// bench/http_server.sh when the program itself cannot be started. Without
// arguments: micro-benchmarks of the per-request work outside the sockets.
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "handlers/system/health.hpp"
#include "http/cache_files.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Everything the server uses lives in this coroutine's frame until serving has ended. The
// arguments come by value or outlive the run, as a coroutine may go on after its caller's
// expression is over.
boost::asio::awaitable<void> serve_main(unsigned short port, const char* cache_dir, std::vector<boost::asio::any_io_executor> loops) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), port});
    gf::AppState state;
    state.cache_dir = cache_dir;
    state.info = std::make_shared<gf::AppInfo>();
    gf::http::Router router;
    router.mount("/cache", gf::http::cache_service(state.cache_dir));
    router.get("/api/health", [state](gf::http::Request& req) { return gf::handlers::health(state, req); });
    router.layer(gf::http::guard);
    auto app = std::make_shared<const gf::http::Application>(std::move(router));
    auto stop = std::make_shared<gf::async::LatchedNotifier>();
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    // The handler shares ownership of the notifier, so it remains valid whenever the signal comes.
    signals.async_wait([stop](auto, int) { stop->set(); });
    auto options = gf::http::serve_options_from_environment();
    options.connection_executors = std::move(loops);
    std::printf("listening on 127.0.0.1:%u\n", port);
    // Into a pipe or file stdout is fully buffered; without the flush a script waiting for this
    // line would not see it while the server runs.
    std::fflush(stdout);
    auto serving = gf::http::serve(acceptor, app, stop, std::move(options));
    co_await std::move(serving);
}

int serve_forever(unsigned short port, const char* cache_dir) {
    gf::core::Runtime runtime;
    // The runtime both lends its executors to the server and runs it, so it has to outlive the
    // coroutine.
    runtime.run(serve_main(port, cache_dir, runtime.connection_executors()));
    return 0;
}

void BM_HealthJson(benchmark::State& st) {
    for (auto _ : st) {
        // Built anew in each round, so the figure covers filling the object as well as writing it
        // out.
        boost::json::object body;
        body["ok"] = true;
        body["version"] = "1.0.0";
        benchmark::DoNotOptimize(gf::core::to_sorted_json(body));
    }
}
BENCHMARK(BM_HealthJson);

void BM_GuardPost(benchmark::State& st) {
    // Built once outside the loop, so only the guard is timed. Origin and Host name the same
    // place, as in a form sent from the program's own page.
    gf::http::Request req;
    req.method = "POST";
    req.headers.add("Host", "localhost:3000");
    req.headers.add("Origin", "http://localhost:3000");
    for (auto _ : st) benchmark::DoNotOptimize(gf::http::guard(req));
}
BENCHMARK(BM_GuardPost);

}  // namespace

int main(int argc, char** argv) {
    // Needs exactly the flag, the port and the folder; any other arguments go to the benchmark
    // library.
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0)
        return serve_forever(static_cast<unsigned short>(std::atoi(argv[2])), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
