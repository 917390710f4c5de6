// Supervisor overhead: an echo worker answers every request at once, so the
// round trip is the supervisor's own cost plus one pipe hop each way.
#include "worker_bench_common.hpp"

#include "support/temp_dir.hpp"

#include <cstdio>

using namespace gf::worker;

int main() {
    gf::test::TempDir dir("gf-bench-worker");
    gf::test::write_file(dir / "echo.py", R"PY(
import sys
out = sys.stdout
out.write('{"id":"__ready__","provenance":{"clip_id":"echo"}}\n')
out.flush()
for line in sys.stdin:
    i = line.index('"id":"') + 6
    j = line.index('"', i)
    out.write('{"id":"' + line[i:j] + '","scores":{"aesthetic":1}}\n')
    out.flush()
)PY");
    PyWorker w(bench::bench_config(dir / "echo.py", dir.path()));
    const std::size_t count = 40000;
    auto f = bench::drive(w, {"/cache/0123456789abcdef.jpg"}, count, 4);
    std::printf("worker_supervisor: %zu requests, 4 in flight, %zu answered\n", f.total, f.answered);
    std::printf("  requests/s   %10.0f   (target >= 5000)\n", f.per_second);
    std::printf("  p50 round trip %8.3f ms\n", f.p50_ms);
    std::printf("  p99 round trip %8.3f ms (target <= 2 ms)\n", f.p99_ms);
    return f.answered == f.total ? 0 : 1;
}
