// A whole curate run of 5,000 hits against a fake archive on loopback (no
// pacing), once with an instant fake worker and once with the real pixel
// worker on small images; and the near-duplicate walk at 20,000 items.
#include "support/child_procs.hpp"
#include "fake_archive.hpp"
#include "support/program.hpp"

#include "curator/pipeline/record.hpp"
#include "curator/pipeline/run.hpp"

#include "curator/worker/py_worker.hpp"
#include "gf/dork/parse.hpp"
#include "store/catalog.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>

using namespace gf;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs the curate pipeline end to end against a fake archive and records its time and memory, then
// times near-duplicate lookups on their own. run_once builds a fresh archive, catalog, worker and
// job for each run, and report turns its Figures into per-item numbers. The instant worker shows
// the cost of the pipeline alone; the pixel worker adds real image work and needs generated PNGs,
// so it is skipped when Python cannot make them.
constexpr const char* make_png = R"PY(
import sys, io
import numpy as np
from PIL import Image
rng = np.random.default_rng(7)
for k in range(int(sys.argv[2])):
    a = (rng.random((48, 48, 3)) * 255).astype(np.uint8)
    Image.fromarray(a).save(f"{sys.argv[1]}/p{k}.png")
)PY";

struct Figures {
    double seconds = 0;
    curator::RunStats stats;
    long rss_growth_kb = 0;
    long held_kb = 0;  // returned to the system once the job is dropped
    // High-water mark of the whole process, which does not fall between runs, so the second
    // report's peak is at least the first's.
    long peak_kb = 0;
};

// Memory is sampled three times: before the run, after it with the job still alive, and after the
// job is dropped. With 60000, 75000 and 62000 KB, rss_growth_kb is 15000 and held_kb is 13000.
Figures run_once(int hits, const std::filesystem::path& script, const std::vector<std::string>& image_bytes) {
    asio::io_context io;
    gf::test::TempDir dir("gf-bench-curate");
    gf::test::FakeUpstream up(2);
    gf::bench::serve_fake_archive(up, hits, image_bytes);
    auto multi = gf::bench::archive_source(io.get_executor(), up);
    auto catalog = *store::open_catalog(dir / "catalog.db");
    worker::PyWorkerConfig wc;
    wc.python = "/usr/bin/python3";
    wc.script = script;
    wc.home = dir.path();
    auto w = std::make_shared<worker::PyWorker>(wc);

    curator::CurateParams p;
    p.dork = *dork::parse_dork("stone");
    p.max_items = static_cast<std::uint64_t>(hits);
    // Leaves two pages to spare at 50 items a page: 5000 hits allow 102 pages, 1000 hits allow 22.
    p.max_pages = static_cast<std::uint64_t>(hits / 50 + 2);
    auto job = std::make_shared<curator::CuratorJob>(curator::new_job_id(), "stone", p);
    auto ctx = curator::make_run_context(dir / "cache", job, multi, w, catalog);
    // Start the worker first so the figure is the pipeline, not Python's start-up.
    gf::test::run_async(io, [](std::shared_ptr<worker::PyWorker> w) -> asio::awaitable<void> {
        co_await w->warm_up();
    }(w), 2);
    // Trimmed on both sides so the figures are memory in use, not free
    // pages the allocator keeps.
    malloc_trim(0);
    const long rss_before = gf::test::status_kb(::getpid(), "VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    gf::test::run_async(io, curator::run_job_task(ctx, io.get_executor()), 2);
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    malloc_trim(0);
    const long rss_after = gf::test::status_kb(::getpid(), "VmRSS");
    f.rss_growth_kb = rss_after - rss_before;
    f.peak_kb = gf::test::status_kb(::getpid(), "VmHWM");
    // Copies the stats out while the job still exists; the lock that read() returns is released at
    // the end of this statement.
    f.stats = *gf::test::run_async(io, job->stats.read());
    gf::test::run_async(io, w->shutdown_worker(), 2);
    // The context was built from the job, so both references are dropped before memory is sampled
    // again.
    ctx = {};
    job.reset();
    // Without this trim, freed memory could stay with the allocator and held_kb would come out too
    // low.
    malloc_trim(0);
    f.held_kb = rss_after - gf::test::status_kb(::getpid(), "VmRSS");
    return f;
}

// The rate counts classified items, while memory is divided by all hits: 4900 classified out of
// 5000 in 7 s is 700 items/s, and 15000 KB held is 3.00 KB/item.
void report(const char* name, int hits, const Figures& f) {
    std::printf("%s: %d hits, %llu classified, %llu kept in %.2f s: %.0f items/s; "
                "RSS +%ld KB (%.2f KB/item), held by the job %ld KB (%.2f KB/item), peak %ld KB\n",
                name, hits, static_cast<unsigned long long>(f.stats.classified),
                static_cast<unsigned long long>(f.stats.kept), f.seconds, f.stats.classified / f.seconds,
                f.rss_growth_kb, static_cast<double>(f.rss_growth_kb) / hits, f.held_kb,
                static_cast<double>(f.held_kb) / hits, f.peak_kb);
}

void near_duplicate_walk() {
    curator::PhashIndex items;
    // The fixed seed gives the same stored hashes and the same probes on every run, so timings and
    // match counts can be compared.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) items.add(rng(), "kemono:patreon:u:" + std::to_string(i) + ":0");
    const int probes = 2000;
    std::size_t found = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < probes; ++i)
        found += curator::find_near_duplicate(items, "self", rng(), 10).has_value();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    // Total time over the number of probes: 40000 us for 2000 walks prints as 20.00 us. Printing
    // found also keeps the lookups from being optimised away.
    std::printf("near-duplicate walk over 20000 items: %.2f us per item recorded (%zu matches in %d walks)\n",
                us / probes, found, probes);
}

}  // namespace

int main() {
    gf::test::TempDir scripts("gf-bench-scripts");
    const auto instant = scripts / "instant.py";
    gf::test::write_file(instant, gf::bench::instant_worker);
    const int hits = 5000;
    report("instant worker (targets: >= 500 items/s, <= 4 KB/item held)", hits, run_once(hits, instant, {gf::test::png_bytes(std::string(64, 'x'))}));

    gf::test::write_file(scripts / "make_png.py", make_png);
    const int pngs = 200;
    // The script takes the target directory and the image count, and writes p0.png to p199.png,
    // the names read back below.
    const std::string cmd = "/usr/bin/python3 " + (scripts / "make_png.py").string() + " " + scripts.path().string() +
                            " " + std::to_string(pngs);
    // A non-zero status, for example when numpy or Pillow is not installed, skips only this run;
    // the walk below still happens.
    if (std::system(cmd.c_str()) == 0) {
        std::vector<std::string> bytes;
        for (int i = 0; i < pngs; ++i) bytes.push_back(gf::test::read_file(scripts / ("p" + std::to_string(i) + ".png")));
        const int real_hits = 1000;
        report("pixel worker (py/worker.py, 48 px PNGs)", real_hits,
               run_once(real_hits, gf::test::source_dir() / "py" / "worker.py", bytes));
    } else {
        std::printf("pixel worker: skipped (cannot generate images)\n");
    }
    near_duplicate_walk();
}
