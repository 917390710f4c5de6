#!/usr/bin/env bash
# Labelling and training figures against the built server over loopback:
# - a training step printing 10,000 lines/s for 5 s, followed by one client
#   of /train/events: lines received, lost (skip notices, gaps), order, and
#   the server's CPU while the step ran (target: every line, under one core);
# - GET /label/scored on a 50,000-row dataset (target <= 300 ms), median.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${GF_BUILD_DIR:-build}/bin/gleanfold"
RUNS="${GF_BENCH_RUNS:-9}"
[ -x "$BIN" ] || { echo "labelling_train: $BIN not built" >&2; exit 1; }
exec /usr/bin/python3 - "$BIN" "$RUNS" <<'PY'
import http.client, json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

binary, runs = sys.argv[1], int(sys.argv[2])
RATE, SECONDS = 10000, 5
ROWS = 50000

STEP = f"""
import sys, time
out = sys.stdout
start = time.monotonic()
n = 0
total = {RATE * SECONDS}
while n < total:
    due = int((time.monotonic() - start) * {RATE}) + 1
    chunk = []
    while n < min(due, total):
        n += 1
        chunk.append("step %d: loss 0.1234 auc 0.9876 of an ordinary training line\\n" % n)
    if chunk:
        out.write("".join(chunk))
        out.flush()
    time.sleep(0.001)
"""

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def wait_healthy(port, proc):
    for _ in range(300):
        if proc.poll() is not None:
            raise SystemExit("gleanfold exited with %s" % proc.returncode)
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/api/health")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("gleanfold did not answer /api/health")

def make_dataset(home):
    folder = os.path.join(home, "datasets", "bench50k")
    os.makedirs(folder)
    with open(os.path.join(folder, "metadata.jsonl"), "w") as f:
        for i in range(ROWS):
            f.write(json.dumps({
                "file": "kemono_%06d.jpg" % i, "id": "kemono:patreon:%d:%d" % (1000 + i % 97, i),
                "meta": {"title": "a title of ordinary length for post %d" % i, "creator": "someone",
                         "referer": "https://kemono.example/patreon/user/%d/post/%d" % (1000 + i % 97, i)},
                "scores": {"vuzaviz_score": (i * 7919 % 10000) / 10000, "vuzaviz_probe": (i * 31 % 1000) / 1000,
                           "vuzaviz_clip": 0.5, "vuzaviz_heuristic": 0.25, "region_score": 0.125, "domain": "3d"},
                "class": {"color_mode": "grayscale" if i % 5 == 0 else "color"}}) + "\n")
    with open(os.path.join(home, "labels.jsonl"), "w") as f:
        for i in range(0, ROWS, 5):
            f.write(json.dumps({"file": "kemono_%06d.jpg" % i, "label": ["petrified", "partial", "normal"][i % 3],
                                "ts": 1, "batch": "b%d" % (i // 500), "source": "bench"}) + "\n")

def stream_bench(port, pid):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/train/events")
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    start = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    start.request("POST", "/train/start", body="kind=probe",
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
    reply = start.getresponse(); body = reply.read()
    assert reply.status == 200, body
    buf, seqs, notices, done = b"", [], 0, False
    while not done:
        chunk = resp.read1(1 << 16)
        if not chunk:
            break
        buf += chunk
        *events, buf = buf.split(b"\n\n")
        for ev in events:
            name, data = None, None
            for line in ev.split(b"\n"):
                if line.startswith(b"event: "): name = line[7:]
                elif line.startswith(b"data: "): data = line[6:]
            if name == b"line":
                d = json.loads(data)
                if "seq" in d: seqs.append(d["seq"])
                else: notices += 1
            elif name == b"done":
                done = True
    t1, cpu1 = time.monotonic(), cpu_seconds(pid)
    conn.close()
    expected = RATE * SECONDS
    in_order = all(b == a + 1 for a, b in zip(seqs, seqs[1:]))
    print("train_stream: %d lines at %d/s for %d s: received %d, lost %d, skip notices %d, in order %s"
          % (expected, RATE, SECONDS, len(seqs), expected - len(seqs), notices, "yes" if in_order else "NO"))
    print("train_stream: server CPU %.2f cores over %.1f s (target < 1 core)" % ((cpu1 - cpu0) / (t1 - t0), t1 - t0))

def scored_bench(port):
    times = []
    for i in range(runs + 1):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        t = time.perf_counter()
        c.request("GET", "/label/scored?dataset=bench50k")
        r = c.getresponse(); body = r.read()
        dt = (time.perf_counter() - t) * 1000
        assert r.status == 200, body[:200]
        if i: times.append(dt)  # the first one warms the page cache
        c.close()
    n = len(json.loads(body)["items"])
    print("label_scored: %d rows, %d KiB reply: median %.0f ms, min %.0f ms over %d runs (target <= 300 ms)"
          % (n, len(body) // 1024, statistics.median(times), min(times), len(times)))

home = tempfile.mkdtemp(prefix="gf-bench-lt-")
try:
    scripts = os.path.join(home, "py")
    os.makedirs(scripts)
    with open(os.path.join(scripts, "train_clip_probe.py"), "w") as f:
        f.write(STEP)
    make_dataset(home)
    port = free_port()
    env = {"GF_HOME": home, "GF_NO_PAUSE": "1", "OPEN_BROWSER": "false", "BIND_ADDR": f"127.0.0.1:{port}",
           "PY_WORKER": "/usr/bin/python3", "PATH": "/usr/bin:/bin", "NO_COLOR": "1"}
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_healthy(port, proc)
        stream_bench(port, proc.pid)
        scored_bench(port)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
finally:
    shutil.rmtree(home, ignore_errors=True)
PY
