"""CPU time of the scoring worker per image, one thread, beside plain Pillow
on the same files: a full decode, and for JPEGs a draft (reduced-scale)
decode to the analysis box. Three sets: 300-800 px JPEG thumbnails, PNG
thumbnails of the same sizes, and 4000 x 3000 camera JPEGs. Rounds alternate
between the three ways of reading; each figure is the median over rounds of
the mean CPU milliseconds per image.

Targets: thumbnails <= 2 ms; PNG <= full decode + 2 ms; camera JPEGs <= 1.2x
the draft decode.

Then the worker's request loop on the JPEG thumbnails with 1, 2 and 4
threads: items/s (wall clock) and CPU per item, against one thread."""

import io
import json
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# The pixel core the build made, as the server names it to the worker; an
# empty GF_PIXEL_CORE measures with numpy.
_BUILT_CORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", os.environ.get("GF_BUILD_DIR", "build"),
                           "lib", "libgf-pixel.so")
if os.path.isfile(_BUILT_CORE):
    os.environ.setdefault("GF_PIXEL_CORE", os.path.normpath(_BUILT_CORE))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))
import worker  # noqa: E402
from pixel_worker.budget import return_big_buffers_to_the_system  # noqa: E402
from pixel_worker.decode import ANALYSIS_BOX  # noqa: E402
from pixel_worker import main as worker_main  # noqa: E402
from pixel_worker.protocol import Replies  # noqa: E402
from pixel_worker.scoring import pixel_core_path  # noqa: E402
from pixel_worker.turns import give_up_around_every_call  # noqa: E402


def texture(rng, w, h):
    out = np.zeros((h, w), dtype=np.float32)
    for k, amp in [(6, 0.5), (24, 0.3), (96, 0.18)]:
        n = rng.standard_normal((max(2, k * h // w), k)).astype(np.float32)
        out += amp * np.asarray(Image.fromarray(n, "F").resize((w, h), Image.Resampling.BICUBIC))
    return np.clip(0.5 + 0.3 * out, 0, 1)


def picture(rng, w, h):
    t = texture(rng, w, h)
    y, x = np.mgrid[0:h, 0:w] / w
    rgb = np.stack([t * (0.7 + 0.3 * x), 0.6 * t + 0.3 * y, 1 - 0.7 * t], -1)
    noise = rng.normal(0, 0.02, rgb.shape)
    return Image.fromarray(np.clip(np.rint((rgb + noise) * 255), 0, 255).astype(np.uint8))


def make(folder):
    rng = np.random.default_rng(52)
    sets = {"thumb_jpeg": [], "thumb_png": [], "camera_jpeg": []}
    for i in range(40):
        w = int(rng.integers(300, 801))
        h = int(w * rng.choice([0.66, 0.75, 1.0, 1.33, 1.5]))
        h = min(800, max(300, h))
        img = picture(rng, w, h)
        p = os.path.join(folder, f"t{i:02d}.jpg")
        img.save(p, quality=85)
        sets["thumb_jpeg"].append(p)
        if i < 20:
            p = os.path.join(folder, f"t{i:02d}.png")
            img.save(p)
            sets["thumb_png"].append(p)
    for i in range(6):
        small = picture(rng, 400, 300)
        big = np.asarray(small.resize((4000, 3000), Image.Resampling.BICUBIC), dtype=np.int16)
        big = big + rng.normal(0, 6, big.shape).astype(np.int16)
        p = os.path.join(folder, f"cam{i}.jpg")
        Image.fromarray(np.clip(big, 0, 255).astype(np.uint8)).save(p, quality=90)
        sets["camera_jpeg"].append(p)
    return sets


def full(path):
    with Image.open(path) as img:
        img.load()


def draft(path):
    with Image.open(path) as img:
        img.draft("RGB", ANALYSIS_BOX)
        img.load()


def score(path):
    worker.score_file(path)


def cpu_ms_per_image(fn, files):
    t = time.process_time()
    for f in files:
        fn(f)
    return (time.process_time() - t) * 1000 / len(files)


class _NoReplies(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        return len(b)


def serve_rate(files, threads, repeat=5):
    """Items/s and CPU ms per item of the request loop over `files` (each
    `repeat` times) on `threads` threads, as the worker runs it."""
    lines = [json.dumps({"id": str(i), "path": f}).encode() + b"\n" for i, f in enumerate(files * repeat)]
    wall, cpu = time.perf_counter(), time.process_time()
    worker_main.serve(lines, Replies(_NoReplies()), worker.score_file, threads)
    return len(lines) / (time.perf_counter() - wall), (time.process_time() - cpu) * 1000 / len(lines)


def main():
    rounds = int(os.environ.get("GF_BENCH_RUNS", "7"))
    # The allocator settings the worker starts with: without them every
    # analysis-sized array is mapped and unmapped anew.
    return_big_buffers_to_the_system()
    with tempfile.TemporaryDirectory(prefix="gf-bench-worker-") as folder:
        sets = make(folder)
        print(f"worker CPU per image, one thread, {rounds} rounds (medians; the machine may be loaded, "
              f"compare the ratios); measuring with {pixel_core_path() or 'numpy'}")
        for name, files in sets.items():
            ways = {"full decode": full, "score": score}
            if name.endswith("jpeg"):
                ways["draft decode"] = draft
            for fn in ways.values():
                fn(files[0])  # warm caches and lazy set-up
            figures = {k: [] for k in ways}
            for _ in range(rounds):
                for k, fn in ways.items():
                    figures[k].append(cpu_ms_per_image(fn, files))
            med = {k: statistics.median(v) for k, v in figures.items()}
            line = f"  {name:12s} ({len(files)} files): " + ", ".join(f"{k} {v:.2f} ms" for k, v in med.items())
            line += f"; score - full decode {med['score'] - med['full decode']:+.2f} ms"
            if "draft decode" in med:
                line += f", score / draft decode {med['score'] / med['draft decode']:.2f}x"
            print(line)
        print("  targets: thumb_jpeg score <= 2 ms; thumb_png score - full decode <= 2 ms; "
              "camera_jpeg score / draft decode <= 1.2x")
        # As the worker's start sets it: with the native core every request
        # goes to the threads (see turns).
        give_up_around_every_call(pixel_core_path() is not None)
        counts = (1, 2, 4)
        rates = {n: [] for n in counts}
        for _ in range(rounds):
            for n in counts:
                rates[n].append(serve_rate(sets["thumb_jpeg"], n))
        med = {n: (statistics.median(r for r, _ in v), statistics.median(c for _, c in v)) for n, v in rates.items()}
        print("  request loop, thumb_jpeg: " + ", ".join(
            f"{n} thread{'s' if n > 1 else ''} {r:.0f} items/s ({r / med[1][0]:.2f}x, {c:.2f} ms CPU/item)"
            for n, (r, c) in med.items()))
        print(f"  load average {'/'.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
