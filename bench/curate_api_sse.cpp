// The curate event stream under load: a run of 5,000 items while 20 browsers
// follow it over real HTTP (each must see every event in order, or a resync
// for what it missed), against the same run with nobody listening — once a
// simulated run publishing as fast as it can, once a whole run against a
// fake archive — and the time to the first byte of /curate/events for a
// finished 20,000-item run.
#include "fake_archive.hpp"
#include "served_app.hpp"

#include "handlers/app_state.hpp"
#include "curator/pipeline/curator.hpp"
#include "curator/pipeline/run.hpp"
#include "curator/worker/py_worker.hpp"
#include "gf/dork/parse.hpp"
#include "store/catalog.hpp"
#include "handlers/curator/install_job.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gf::curator::CuratorJob;

namespace {

constexpr int kItems = 5000;
constexpr int kSubscribers = 20;

gf::curator::JobItem item_of(int n, gf::curator::ItemStage stage) {
    gf::curator::JobItem it;
    it.item.id = std::to_string(n);
    it.item.image_url = "http://img.example/" + it.item.id + ".jpg";
    it.item.meta["title"] = "a title of ordinary length for item " + it.item.id;
    it.item.tags = {"statue", "stone", "marble"};
    it.url = "/cache/" + it.item.id + ".jpg";
    it.stage = stage;
    return it;
}

// What a run does per item: table write, stage events, counters, decision.
asio::awaitable<double> publish_run(std::shared_ptr<CuratorJob> job, int items) {
    auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < items; ++n) {
        for (auto stage : {gf::curator::ItemStage::matched, gf::curator::ItemStage::downloaded,
                           gf::curator::ItemStage::classified}) {
            auto it = item_of(n, stage);
            auto ev = gf::curator::item_event_of(it, true);
            {
                auto op = job->items.write();
                auto table = co_await std::move(op);
                (*table)[it.item.id] = std::move(it);
            }
            job->send(std::move(ev));
        }
        {
            auto op = job->stats.write();
            auto st = co_await std::move(op);
            ++st->classified;
            ++st->kept;
        }
        job->send(gf::curator::DecisionEvent{std::to_string(n), true});
        if (n % 100 == 0) {
            auto op = job->stats.read();
            auto st = co_await std::move(op);
            job->send(gf::curator::StatusEvent{*st});
        }
        // A real run waits on downloads and the worker between items.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    {
        auto op = job->stats.write();
        auto st = co_await std::move(op);
        st->finished = true;
    }
    job->send(gf::curator::DoneEvent{});
    co_return secs;
}

struct Followed {
    bool done = false;      // the stream reached "done"
    bool in_order = true;   // decision ids came one after the other
    bool resynced = false;
    long classified = 0;    // item events at the classified stage
};

// Reads one stream until "done".
Followed follow(unsigned short port, const std::string& id, std::atomic<int>& connected) {
    Followed f;
    gf::test::HttpConnection conn(port, 60s);
    conn.send("GET /curate/events?job=" + id + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (!conn.read_head()) return f;
    std::string buf;
    long last = -1;
    bool first = true;
    for (;;) {
        auto chunk = conn.read_chunk();
        if (!chunk || chunk->empty()) return f;
        if (first) {
            connected.fetch_add(1);
            first = false;
        }
        buf += *chunk;
        // Parsed in place: erasing each event from the front would make the
        // reader, not the server, the cost being measured.
        std::size_t start = 0;
        std::size_t pos;
        while ((pos = buf.find("\n\n", start)) != std::string::npos) {
            std::string_view block(buf.data() + start, pos - start);
            start = pos + 2;
            if (block.starts_with("event: done")) {
                f.done = true;
                return f;
            }
            if (block.starts_with("event: resync")) {
                f.resynced = true;
                last = -2;  // the next id may jump
                continue;
            }
            if (block.starts_with("event: item")) {
                if (block.find("\"stage\":\"classified\"") != std::string_view::npos) ++f.classified;
                continue;
            }
            if (!block.starts_with("event: decision")) continue;
            auto at = block.find("\"id\":\"");
            long n = std::stol(std::string(block.substr(at + 6, 24)));
            if (last != -2 && last >= 0 && n != last + 1) f.in_order = false;
            last = n;
        }
        buf.erase(0, start);
    }
}

// `n` subscribers of one job, each on its own connection and thread; ready
// once every one of them has its first bytes.
struct Followers {
    std::atomic<int> connected{0};
    std::vector<std::future<Followed>> readers;

    Followers(unsigned short port, const std::string& job, int n) {
        for (int i = 0; i < n; ++i)
            readers.push_back(std::async(std::launch::async, follow, port, job, std::ref(connected)));
        while (connected.load() < n) std::this_thread::sleep_for(1ms);
    }
    std::vector<Followed> results() {
        std::vector<Followed> out;
        for (auto& r : readers) out.push_back(r.get());
        return out;
    }
};

void sse_fan_out(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    double total_secs = 0;
    bool all_in_order = true;
    for (auto _ : state) {
        gf::bench::Server server("gf-bench-sse");
        auto job = std::make_shared<CuratorJob>(gf::curator::new_job_id(), "statue", gf::curator::CurateParams{});
        server.run(gf::handlers::install_job(server.state.curator, job));
        Followers followers(server.port(), job->id, subscribers);
        double secs = server.run(publish_run(job, kItems));
        for (const auto& f : followers.results()) all_in_order = f.done && f.in_order && all_in_order;
        total_secs += secs;
        state.SetIterationTime(secs);
    }
    state.counters["items_per_s"] = benchmark::Counter(kItems * static_cast<double>(state.iterations()) / total_secs);
    state.counters["in_order"] = all_in_order ? 1 : 0;
}
BENCHMARK(sse_fan_out)->Arg(0)->Arg(kSubscribers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same fan-out on a whole curate run as the start endpoint runs it: a
// fake archive on loopback, the instant fake worker, a real catalog. The
// synthetic run above publishes about a hundred times faster than this.
void run_fan_out(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    double total_secs = 0;
    bool every_item_seen = true;
    for (auto _ : state) {
        gf::bench::Server server("gf-bench-sse");
        const auto script = server.dir / "instant.py";
        gf::test::write_file(script, gf::bench::instant_worker);
        gf::test::FakeUpstream up(2);
        const std::vector<std::string> images{gf::test::png_bytes(std::string(64, 'x'))};
        gf::bench::serve_fake_archive(up, kItems, images);
        auto multi = gf::bench::archive_source(server.io().get_executor(), up);
        auto catalog = *gf::store::open_catalog(server.dir / "catalog.db");
        gf::worker::PyWorkerConfig wc;
        wc.python = "/usr/bin/python3";
        wc.script = script;
        wc.home = server.dir.path();
        auto w = std::make_shared<gf::worker::PyWorker>(wc);
        server.run([](std::shared_ptr<gf::worker::PyWorker> w) -> asio::awaitable<void> {
            co_await w->warm_up();
        }(w));

        gf::curator::CurateParams p;
        p.dork = *gf::dork::parse_dork("stone");
        p.max_items = kItems;
        p.max_pages = kItems / 50 + 2;
        auto job = std::make_shared<CuratorJob>(gf::curator::new_job_id(), "stone", p);
        server.run(gf::handlers::install_job(server.state.curator, job));
        Followers followers(server.port(), job->id, subscribers);

        auto ctx = gf::curator::make_run_context(server.dir / "cache", job, multi, w, catalog);
        const auto t0 = std::chrono::steady_clock::now();
        server.run(gf::curator::run_job_task(ctx, server.io().get_executor()));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto classified = static_cast<long>(server.run([](std::shared_ptr<CuratorJob> job) -> asio::awaitable<std::uint64_t> {
            auto op = job->stats.read();
            auto st = co_await std::move(op);
            co_return st->classified;
        }(job)));
        for (const auto& f : followers.results())
            every_item_seen = f.done && (f.resynced || f.classified == classified) && every_item_seen;
        server.run(w->shutdown_worker());
        ctx = {};
        total_secs += secs;
        state.SetIterationTime(secs);
        state.counters["classified"] = static_cast<double>(classified);
    }
    state.counters["items_per_s"] = benchmark::Counter(kItems * static_cast<double>(state.iterations()) / total_secs);
    state.counters["every_item_seen"] = every_item_seen ? 1 : 0;
}
BENCHMARK(run_fan_out)->Arg(0)->Arg(kSubscribers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

asio::awaitable<void> fill_finished(std::shared_ptr<CuratorJob> job, int items) {
    {
        auto op = job->items.write();
        auto table = co_await std::move(op);
        for (int n = 0; n < items; ++n) (*table)[std::to_string(n)] = item_of(n, gf::curator::ItemStage::classified);
    }
    auto op = job->stats.write();
    auto st = co_await std::move(op);
    st->classified = st->kept = static_cast<std::uint64_t>(items);
    st->finished = true;
}

void snapshot_first_byte(benchmark::State& state) {
    gf::bench::Server server("gf-bench-sse");
    auto job = std::make_shared<CuratorJob>(gf::curator::new_job_id(), "statue", gf::curator::CurateParams{});
    server.run(gf::handlers::install_job(server.state.curator, job));
    server.run(fill_finished(job, 20000));
    for (auto _ : state) {
        gf::test::HttpConnection conn(server.port(), 60s);
        auto t0 = std::chrono::steady_clock::now();
        conn.send("GET /curate/events?job=" + job->id + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto head = conn.read_head();
        auto chunk = conn.read_chunk();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!head || !chunk) state.SkipWithError("no stream");
    }
}
BENCHMARK(snapshot_first_byte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
