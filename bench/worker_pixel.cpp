// The real scoring worker through the supervisor on 200 camera-sized JPEGs
// (4000x3000), 4 in flight, next to plain Pillow decoding the same files at
// full size with 4 threads: scoring decodes at reduced size, so it should
// keep up with a bare decode. Also the worker's peak resident memory on
// 14000x14000 and 8000x8000 PNGs and a 14000x14000 JPEG, 4 in flight, and
// over a mixed set of crafted JPEG bombs (progressive, multi-scan, 20,000
// scans).
//
// The JPEGs are made once and kept beside the binary (data/worker_pixel);
// rounds alternate between the two sides and the medians are compared.
#include "worker_bench_common.hpp"
#include "support/child_procs.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace gf::worker;

namespace {

constexpr int images = 200, rounds = 3, in_flight = 4;

// Camera-like frames: smooth colour structure, drawn small and enlarged, under
// fine sensor-like noise, so they weigh what a 12 MP camera JPEG weighs.
constexpr const char* make_images = R"PY(
import os, sys
from multiprocessing import Pool
import numpy as np
from PIL import Image
out, n = sys.argv[1], int(sys.argv[2])
W, H = 4000, 3000
def noise():
    rng = np.random.default_rng(11)
    return rng.normal(0, 9, (H, W, 3)).astype(np.int16)
def make(k):
    global NOISE
    rng = np.random.default_rng(k)
    y, x = np.mgrid[0:60, 0:80] / 80.0
    field = np.zeros((60, 80, 3))
    for _ in range(8):
        cx, cy, r = rng.uniform(0, 1), rng.uniform(0, 0.75), rng.uniform(0.05, 0.3)
        field += rng.uniform(-0.6, 0.6, 3) * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))[..., None]
    field = np.clip(0.45 + field + 0.2 * np.sin((3 + k % 5) * x)[..., None], 0, 1)
    big = np.asarray(Image.fromarray((field * 255).astype(np.uint8)).resize((W, H), Image.Resampling.BICUBIC))
    shift = (k * 7919) % (W * H)
    pix = big.astype(np.int16) + np.roll(NOISE.reshape(-1, 3), shift, axis=0).reshape(H, W, 3)
    Image.fromarray(np.clip(pix, 0, 255).astype(np.uint8)).save(f"{out}/cam{k:03d}.jpg", quality=90)
    return k
NOISE = noise()
with Pool(4) as pool:
    pool.map(make, range(n))
)PY";

// The 14000x14000 and 8000x8000 PNGs, and a 14000x14000 JPEG.
const std::string make_large = std::string(gf::test::make_large_pngs) + R"PY(
from PIL import Image
Image.radial_gradient("L").resize((14000, 14000)).convert("RGB").save(out + "/huge.jpg", quality=90)
)PY";

// Plain Pillow full-size decoding, or the worker's own scoring function
// without the pipes, over the same files with 4 threads; prints images/s.
constexpr const char* direct = R"PY(
import glob, sys, time
from concurrent.futures import ThreadPoolExecutor
from PIL import Image
sys.path.insert(0, sys.argv[1])
files = sorted(glob.glob(sys.argv[3] + "/cam*.jpg"))
def decode(path):
    with Image.open(path) as img:
        img.load()
if sys.argv[2] == "score":
    import worker
    work = worker.score_file
else:
    work = decode
work(files[0])
t = time.perf_counter()
with ThreadPoolExecutor(max_workers=4) as pool:
    list(pool.map(work, files))
print(len(files) / (time.perf_counter() - t))
)PY";

int system_ok(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

double python_rate(const std::filesystem::path& script, const std::string& mode, const std::filesystem::path& data,
                   const std::filesystem::path& tmp) {
    auto out = tmp / "rate.txt";
    std::string cmd = "/usr/bin/python3 " + script.string() + " " + (gf::test::source_dir() / "py").string() + " " +
                      mode + " " + data.string() + " > " + out.string();
    if (!system_ok(cmd)) return 0;
    double rate = 0;
    std::ifstream(out) >> rate;
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct PeakRun {
    long peak_kb = -1;
    std::size_t answered = 0;
    double seconds = 0;
};

// Crafted JPEG bombs of a few hundred bytes each: progressive grey and
// 4:4:4 colour just under the decode budget (decoded one at a time), and
// ones beyond it or with 20,000 scans (refused before decoding).
const std::string make_bombs = std::string(gf::test::crafted_jpeg_py) + R"PY(
import sys
out = sys.argv[1]
def save(name, **kw):
    open(f"{out}/{name}", "wb").write(crafted_jpeg(**kw))
save("bomb_grey_16k.jpg", width=16000, height=16000)
save("bomb_444_10k.jpg", width=10000, height=10000, sampling=((1, 1),) * 3)
save("bomb_grey_24k.jpg", width=24000, height=24000)
save("bomb_444_14k.jpg", width=14000, height=14000, sampling=((1, 1),) * 3)
save("bomb_separate_12k.jpg", width=12000, height=12000, sampling=((1, 1),) * 3, progressive=False, separate=True)
save("bomb_scans.jpg", width=640, height=480, extra_scans=20000)
)PY";

// `count` requests over `files`, 4 in flight, while a watcher samples the
// worker's peak resident size until it exits.
PeakRun peak_on(const std::vector<std::filesystem::path>& files, std::size_t count, const std::filesystem::path& home) {
    auto config = bench::bench_config(gf::test::source_dir() / "py/worker.py", home);
    config.limits.classify_timeout = std::chrono::seconds(300);  // the bombs under the budget take turns
    PyWorker w(std::move(config));
    std::atomic<bool> done{false};
    std::atomic<long> peak{-1};
    std::thread watcher([&] {
        int pid = -1;
        while (!done.load()) {
            if (pid < 0) pid = gf::test::child_pid("worker.py");
            if (pid > 0) {
                long kb = gf::test::status_kb(pid, "VmHWM");
                if (kb > peak.load()) peak.store(kb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto f = bench::drive(w, files, count, in_flight);
    done.store(true);
    watcher.join();
    return {peak.load(), f.answered, f.total / f.per_second};
}

}  // namespace

int main() {
    gf::test::TempDir tmp("gf-bench-pixel");
    auto data = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "data" / "worker_pixel";
    if (const char* d = std::getenv("GF_BENCH_DATA")) data = std::filesystem::path(d) / "worker_pixel";
    std::filesystem::create_directories(data);
    const auto marker = data / ("made-" + std::to_string(images) + "-v2");
    if (!std::filesystem::exists(marker)) {
        std::printf("worker_pixel: making %d camera JPEGs in %s (once)\n", images, data.c_str());
        std::fflush(stdout);
        gf::test::write_file(tmp / "make.py", make_images);
        gf::test::write_file(tmp / "large.py", make_large);
        if (!system_ok("/usr/bin/python3 " + (tmp / "make.py").string() + " " + data.string() + " " +
                       std::to_string(images)) ||
            !system_ok("/usr/bin/python3 " + (tmp / "large.py").string() + " " + data.string()))
            return 1;
        gf::test::write_file(marker, "");
    }
    std::vector<std::filesystem::path> paths;
    std::uintmax_t bytes = 0;
    for (int k = 0; k < images; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "cam%03d.jpg", k);
        paths.push_back(data / name);
        bytes += std::filesystem::file_size(paths.back());
    }
    gf::test::write_file(tmp / "direct.py", direct);

    // Alternating rounds, so a busy machine weighs on both sides alike.
    std::vector<double> decode, scoring, direct_scoring, p50, p99;
    std::size_t answered = 0, total = 0;
    for (int r = 0; r < rounds; ++r) {
        decode.push_back(python_rate(tmp / "direct.py", "decode", data, tmp.path()));
        PyWorker w(bench::bench_config(gf::test::source_dir() / "py/worker.py", tmp.path()));
        auto f = bench::drive(w, paths, paths.size(), in_flight);
        scoring.push_back(f.per_second);
        p50.push_back(f.p50_ms);
        p99.push_back(f.p99_ms);
        answered += f.answered;
        total += f.total;
        direct_scoring.push_back(python_rate(tmp / "direct.py", "score", data, tmp.path()));
    }
    const double dec = median(decode), sc = median(scoring);
    auto huge = peak_on({data / "huge.png"}, 4, tmp.path());
    auto big = peak_on({data / "big.png"}, 4, tmp.path());
    auto huge_jpeg = peak_on({data / "huge.jpg"}, 4, tmp.path());
    gf::test::write_file(tmp / "bombs.py", make_bombs);
    if (!system_ok("/usr/bin/python3 " + (tmp / "bombs.py").string() + " " + tmp.path().string())) return 1;
    std::vector<std::filesystem::path> bombs;
    for (const char* name : {"bomb_grey_16k.jpg", "bomb_grey_24k.jpg", "bomb_444_10k.jpg", "bomb_444_14k.jpg",
                             "bomb_separate_12k.jpg", "bomb_scans.jpg"})
        bombs.push_back(tmp / name);
    auto jpeg_bombs = peak_on(bombs, bombs.size(), tmp.path());

    std::printf("worker_pixel: %d camera JPEGs of 4000x3000 (%.1f MB each), %d in flight, medians of %d rounds\n",
                images, bytes / 1e6 / images, in_flight, rounds);
    std::printf("  plain Pillow full decode, 4 threads   %7.1f images/s\n", dec);
    std::printf("  scoring through the supervisor        %7.1f images/s (p50 %.0f ms, p99 %.0f ms)\n", sc, median(p50),
                median(p99));
    std::printf("  scoring in-process, 4 threads         %7.1f images/s\n", median(direct_scoring));
    std::printf("  ratio scoring / decode-only           %7.2f (target >= 1.0)\n", dec > 0 ? sc / dec : 0.0);
    std::printf("  peak worker RSS, 4 x 14000x14000 PNG  %7.0f MB (%zu scored: refused by size, %.2f s)\n",
                huge.peak_kb / 1024.0, huge.answered, huge.seconds);
    std::printf("  peak worker RSS, 4 x 8000x8000 PNG    %7.0f MB (%zu scored, %.2f s; bound 1024 MB)\n",
                big.peak_kb / 1024.0, big.answered, big.seconds);
    std::printf("  peak worker RSS, 4 x 14000x14000 JPEG %7.0f MB (%zu scored at 1/8 scale, %.2f s)\n",
                huge_jpeg.peak_kb / 1024.0, huge_jpeg.answered, huge_jpeg.seconds);
    std::printf("  peak worker RSS, 6 JPEG bombs          %7.0f MB (%zu scored: 2 under the budget; %.2f s; bound 1024 MB)\n",
                jpeg_bombs.peak_kb / 1024.0, jpeg_bombs.answered, jpeg_bombs.seconds);
    return answered == total && big.answered == 4 && huge_jpeg.answered == 4 && jpeg_bombs.answered == 2 ? 0 : 1;
}
