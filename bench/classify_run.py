#!/usr/bin/env python3
"""An AI-filter run against the same run with classify off.

One fake Kemono archive on loopback (the download-phase benchmark's) serves
2,000 distinct JPEG thumbnails of 300 to 800 px; the program runs them with
the real scoring worker (py/worker.py) and with classify off, alternating
the two, each run on a fresh app folder. Printed: items/s from start to
`finished` and the ratio (target >= 0.9). Then one more AI-filter run with
the per-item stage lines on, and where an item's classify time goes: its wait
in the classify queue, the request written, the reply read, the item
recorded; and how many requests the worker had in hand on average.

Usage: classify_run.py BINARY [RUNS]
"""
import io
import os
import random
import re
import statistics
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_phase import Archive, Creator, Gleanfold, Log  # noqa: E402

ITEMS = 2000
PER_POST = 5  # 400 posts, 8 listing pages
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def thumbnails(n):
    """`n` distinct JPEG thumbnails, 300 to 800 px on the long side, of
    smooth content (a coarse noise field scaled up) so that they compress
    and decode like photographs rather than noise."""
    rng = np.random.default_rng(52)
    sizes = random.Random(52)
    out = []
    for _ in range(n):
        long_side = sizes.randint(300, 800)
        short_side = sizes.randint(long_side * 6 // 10, long_side)
        w, h = (long_side, short_side) if sizes.random() < 0.5 else (short_side, long_side)
        coarse = (rng.random((12, 12, 3)) * 255).astype(np.uint8)
        img = Image.fromarray(coarse).resize((w, h), Image.BICUBIC)
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=85)
        out.append(buf.getvalue())
    return out


# Passed on to the program when set: how many requests the run keeps at the
# worker, and the pixel core it measures with (empty: numpy).
PASSED_ON = ("CLASSIFY_CONCURRENCY", "GF_PIXEL_CORE")


def worker_env():
    env = {"PY_WORKER_SCRIPT": os.path.join(ROOT, "py", "worker.py"), "PY_DIR": os.path.join(ROOT, "py")}
    env.update({k: os.environ[k] for k in PASSED_ON if k in os.environ})
    return env


def one_run(binary, port, work, log, creator, classify, stage_log=None):
    program = Gleanfold(binary, port, work, pacing_ms=0, stage_log=stage_log, extra_env=worker_env())
    try:
        log.clear(expect_images=len(creator.images))
        seconds, stats, _ = program.run(creator.user, max_items=ITEMS, log=log, classify=classify)
    finally:
        program.stop()
    if stats["downloaded"] != ITEMS:
        raise SystemExit(f"classify_run: the run downloaded {stats['downloaded']} of {ITEMS}")
    if classify and stats.get("classified") != ITEMS:
        raise SystemExit(f"classify_run: the run classified {stats.get('classified')} of {ITEMS} ({stats})")
    return seconds


def profile(binary, port, work, log, creator):
    field = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
    path = os.path.join(work, "classify-stages.log")
    with open(path, "wb") as out:
        one_run(binary, port, work, log, creator, True, stage_log=out)
    emitted, rows = {}, []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = dict(field.findall(line))
            if "download stages" in line:
                emitted[fields.get("id")] = int(fields["emitted"])
            elif "classify stages" in line:
                rows.append(fields)
    steps = []
    for r in rows:
        t = {k: int(r[k]) for k in ("taken", "written", "replied", "recorded")}
        t["emitted"] = emitted.get(r.get("id"), 0)
        if all(t.values()):
            steps.append(t)
    if not steps:
        print("classify profile: no stage lines (is the target on?)")
        return
    names = [("emitted", "taken", "queue wait"), ("taken", "written", "request written"),
             ("written", "replied", "reply read"), ("replied", "recorded", "recorded")]
    print(f"classify profile, one more AI-filter run with the stage lines on, {len(steps)} items "
          f"(median / mean / sum over items, ms; the steps overlap across classifiers):")
    for a, b, name in names:
        spans = [(s[b] - s[a]) / 1000 for s in steps]
        print(f"   {name:16} {statistics.median(spans):8.2f} {statistics.mean(spans):8.2f} {sum(spans):10.1f}")
    wall = (max(s["recorded"] for s in steps) - min(s["taken"] for s in steps)) / 1000
    at_worker = sum(s["replied"] - s["written"] for s in steps) / 1000
    in_stage = sum(s["recorded"] - s["taken"] for s in steps) / 1000
    print(f"   over {wall:.0f} ms of classifying: {at_worker / wall:.2f} requests at the worker on average, "
          f"{in_stage / wall:.2f} items in the classify step")


def load_text():
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bodies = thumbnails(ITEMS)
    creator = Creator("5252", posts=ITEMS // PER_POST, per_post=PER_POST, kind="jpg", bodies=bodies)
    creator.size = sum(len(b) for b in bodies) // len(bodies)
    log = Log()
    server = Archive([creator], log)
    times = {False: [], True: []}
    load_before = load_text()
    with tempfile.TemporaryDirectory(prefix="gf-bench-classify") as work:
        # A warm-up pair first, not counted; then the two alternate, each
        # taking the first turn every other round.
        for round_no in range(runs + 1):
            order = (False, True) if round_no % 2 == 0 else (True, False)
            for classify in order:
                seconds = one_run(binary, server.port, work, log, creator, classify)
                if round_no > 0:
                    times[classify].append(seconds)
        off = ITEMS / statistics.median(times[False])
        on = ITEMS / statistics.median(times[True])
        kib = creator.size / 1024
        print(f"{ITEMS} JPEG thumbnails (300-800 px, {kib:.0f} KiB on average), start to `finished`, "
              f"median of {runs}; load average {load_before} before, {load_text()} after; "
              + (", ".join(f"{k}={os.environ[k]!r}" for k in PASSED_ON if k in os.environ) or "default settings")
              + ":")
        for classify, name in ((False, "classify off"), (True, "AI filter, py/worker.py")):
            t = times[classify]
            print(f"   {name:24} {ITEMS / statistics.median(t):7.0f} items/s  "
                  f"(runs {', '.join(f'{s * 1000:.0f}' for s in t)} ms)")
        print(f"   AI filter / classify off: {on / off:.2f}x  (target >= 0.90x)")
        profile(binary, server.port, work, log, creator)
    server.close()


if __name__ == "__main__":
    main()
