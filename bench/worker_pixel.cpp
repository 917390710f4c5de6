// The real scoring worker on 1024-px JPEGs, 4 in flight through the
// supervisor, against the same scoring function called in one Python process.
#include "worker_bench_common.hpp"
#include "support/program.hpp"

#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace gf::worker;

namespace {

constexpr const char* make_images = R"PY(
import sys
import numpy as np
from PIL import Image
out, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(3)
y, x = np.mgrid[0:768, 0:1024] / 1024
for k in range(n):
    base = np.sin((5 + k) * x) * np.cos((3 + k % 4) * y)
    rgb = np.stack([base, np.roll(base, k * 7, 1), -base], -1) * 0.4 + 0.5
    rgb += 0.05 * rng.standard_normal(rgb.shape)
    Image.fromarray((np.clip(rgb, 0, 1) * 255).astype(np.uint8)).save(f"{out}/img{k:03d}.jpg", quality=88)
)PY";

// Same files, same function, no pipes: sequential and with the worker's pool size.
constexpr const char* direct = R"PY(
import sys, time, glob
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, sys.argv[1])
import worker
files = sorted(glob.glob(sys.argv[2] + "/img*.jpg")) * int(sys.argv[3])
worker.score_file(files[0])
t = time.perf_counter()
for f in files:
    worker.score_file(f)
seq = len(files) / (time.perf_counter() - t)
t = time.perf_counter()
with ThreadPoolExecutor(max_workers=4) as pool:
    list(pool.map(worker.score_file, files))
par = len(files) / (time.perf_counter() - t)
print(f"{seq} {par}")
)PY";

}  // namespace

int main() {
    gf::test::TempDir dir("gf-bench-pixel");
    const int images = 24, rounds = 3;
    gf::test::write_file(dir / "make.py", make_images);
    gf::test::write_file(dir / "direct.py", direct);
    std::string mk = "/usr/bin/python3 " + (dir / "make.py").string() + " " + dir.path().string() + " " + std::to_string(images);
    if (std::system(mk.c_str()) != 0) return 1;

    std::vector<std::filesystem::path> paths;
    for (int k = 0; k < images; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "img%03d.jpg", k);
        paths.push_back(dir / name);
    }
    PyWorker w(bench::bench_config(gf::test::source_dir() / "py/worker.py", dir.path()));
    auto f = bench::drive(w, paths, paths.size() * rounds, 4);

    std::string py = "/usr/bin/python3 " + (dir / "direct.py").string() + " " + gf::test::source_dir().string() + "/py " +
                     dir.path().string() + " " + std::to_string(rounds) + " > " + (dir / "direct.txt").string();
    if (std::system(py.c_str()) != 0) return 1;
    double seq = 0, par = 0;
    std::ifstream(dir / "direct.txt") >> seq >> par;

    std::printf("worker_pixel: %zu scorings of 1024x768 JPEGs, 4 in flight, %zu answered\n", f.total, f.answered);
    std::printf("  through the supervisor   %8.1f images/s (p50 %.1f ms, p99 %.1f ms)\n", f.per_second, f.p50_ms, f.p99_ms);
    std::printf("  direct, one thread       %8.1f images/s\n", seq);
    std::printf("  direct, 4 threads        %8.1f images/s\n", par);
    std::printf("  ratio to direct 1 thread %8.2f (target >= 0.9)\n", f.per_second / seq);
    std::printf("  ratio to direct 4 threads%8.2f\n", f.per_second / par);
    return f.answered == f.total ? 0 : 1;
}
