#!/usr/bin/env bash
# Start-up cost of the server: time from exec to an accepting listener on an
# existing app folder (target <= 150 ms) and the resident memory of the idle
# server (target <= 25 MB), as medians of several runs.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${GF_BUILD_DIR:-build}/bin/gleanfold"
RUNS="${GF_BENCH_RUNS:-9}"
[ -x "$BIN" ] || { echo "startup: $BIN not built" >&2; exit 1; }
exec python3 - "$BIN" "$RUNS" <<'PY'
import os, signal, socket, statistics, subprocess, sys, tempfile, time

binary, runs = sys.argv[1], int(sys.argv[2])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def one_run(home):
    port = free_port()
    env = {"GF_HOME": home, "GF_NO_PAUSE": "1", "OPEN_BROWSER": "false", "BIND_ADDR": f"127.0.0.1:{port}",
           "PY_WORKER": "/usr/bin/python3", "PATH": "/usr/bin:/bin"}
    start = time.perf_counter()
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    deadline = start + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                break
        except OSError:
            if time.perf_counter() > deadline or p.poll() is not None:
                p.kill(); raise SystemExit("startup: server did not listen")
            time.sleep(0.001)
    listen_ms = (time.perf_counter() - start) * 1000
    time.sleep(1.0)  # let it settle into idle
    rss = rss_kib(p.pid) / 1024
    p.send_signal(signal.SIGINT)
    p.wait(timeout=30)
    return listen_ms, rss

with tempfile.TemporaryDirectory(prefix="gf-bench-startup") as home:
    one_run(home)  # first run writes the factory files; the measured runs find an existing folder
    results = [one_run(home) for _ in range(runs)]
listen = statistics.median(r[0] for r in results)
rss = statistics.median(r[1] for r in results)
print(f"startup: exec to listening  median {listen:7.1f} ms  (target <= 150 ms, ratio {listen / 150:.2f})  runs={runs}")
print(f"startup: idle RSS           median {rss:7.1f} MB  (target <= 25 MB, ratio {rss / 25:.2f})")
PY
