#!/usr/bin/env python3
"""The download phase of a run next to gallery-dl and curl, on one fake Kemono
archive, on several shapes: 100 to 300 images of 64 to 512 KiB, PNG and
JPEG, on one and on several listing pages (SHAPES).

One fake archive on loopback answers both clients: Gleanfold through its
API_BASE_URL (the /api/v1 creator listing, images from the node hosts, which
*.localhost names reach), gallery-dl through --proxy with absolute-form
requests for http://kemono.party (its /api/{service}/user/{id} listing,
images under /data). Both are timed by the fake's own log, from the first API
request to the end of the last image reply, alternating runs; every run starts
from an empty folder (Gleanfold: a fresh app folder, so nothing is a cache
hit). The same runs are timed again to their end: gallery-dl's and curl's
exit (every file written, none synced), Gleanfold's `finished` (every file
synced under its name and registered in the catalog). Each shape prints its
medians and ratios, and a table ends them. Then the whole run with
the default page pacing on a five-page creator.

Usage: download_phase.py BINARY [RUNS]
"""
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import zlib

SERVICE = "patreon"
HAVE_GALLERY_DL = shutil.which("gallery-dl") is not None
STAGE_TARGET = "Gleanfold::curator::stages"
# The steps of one download, in order, as the program's stage lines name them.
STAGES = ["queued", "taken", "looked_up", "requested", "fetched", "finishing", "pool_start", "hashed", "written", "file_synced",
          "pool_back", "folder_synced", "registered", "counted", "emitted"]
PAGE = 50  # the archive's page size


def png(payload: bytes) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"gfTx", payload) + chunk(b"IEND", b"")


def jpeg(payload: bytes) -> bytes:
    """A small real JPEG carrying `payload` in comment segments after its
    start marker: a whole image of about the payload's size."""
    body = bytearray(TINY_JPEG[:2])
    for at in range(0, len(payload), 65533):
        part = payload[at:at + 65533]
        body += b"\xff\xfe" + (len(part) + 2).to_bytes(2, "big") + part
    return bytes(body + TINY_JPEG[2:])


# An 8x8 grey baseline JPEG (Pillow, quality 50), so that the fake needs no
# imaging library.
TINY_JPEG = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123251d"
    "283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb004301111212181518"
    "2f1a1a2f63423842636363636363636363636363636363636363636363636363636363636363636363636363636363636363"
    "6363636363636363ffc00011080008000803012200021101031101ffc4001f00000105010101010101000000000000000001"
    "02030405060708090a0bffc400b5100002010303020403050504040000017d01020300041105122131410613516107227114"
    "328191a1082342b1c11552d1f02433627282090a161718191a25262728292a3435363738393a434445464748494a53545556"
    "5758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5"
    "b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffc4001f010003"
    "0101010101010101010000000000000102030405060708090a0bffc400b51100020102040403040705040400010277000102"
    "031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f11718191a262728292a35"
    "363738393a434445464748494a535455565758595a636465666768696a737475767778797a82838485868788898a92939495"
    "969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9ea"
    "f2f3f4f5f6f7f8f9faffda000c03010002110311003f00af451454167fffd9"
)
KINDS = {"png": (png, "image/png"), "jpg": (jpeg, "image/jpeg")}


class Creator:
    """`posts` posts of `per_post` images of about `size` bytes each, all
    distinct, PNG or JPEG (`kind`); `bodies`, when given, are the images
    themselves, one per image in order."""

    def __init__(self, user: str, posts: int, per_post: int, size: int = 0, kind: str = "png", bodies=None):
        self.user = user
        self.kind = kind
        self.size = size
        self.images = {}
        self.posts = []
        make, _ = KINDS[kind]
        for p in range(posts):
            files = []
            for k in range(per_post):
                name = f"{user}-{p}-{k}"
                digest = zlib.crc32(name.encode()).to_bytes(4, "big").hex() * 16
                path = f"/{digest[:2]}/{digest[2:4]}/{digest}{p:04d}{k}.{kind}"
                if bodies is not None:
                    body = bodies[p * per_post + k]
                else:
                    body = make(name.encode().ljust(size - 32, b"\0"))
                self.images["/data" + path] = body
                files.append({"name": f"{name}.{kind}", "path": path})
            self.posts.append({
                "id": str(1000 + p), "user": user, "service": SERVICE, "title": f"stone statue {p}",
                "content": "", "published": "Mon, 01 May 2023 10:00:00 GMT", "added": "Mon, 01 May 2023 10:00:00 GMT",
                "edited": None, "file": files[0], "attachments": files[1:], "embed": {}, "shared_file": False,
                "tags": None,
            })

    def pages(self):
        return (len(self.posts) + PAGE - 1) // PAGE

    def shape(self):
        per_post = len(self.images) // len(self.posts)
        kind = "JPEG" if self.kind == "jpg" else "PNG"
        pages = self.pages()
        return (f"{len(self.images)} {kind} of {self.size // 1024} KiB, {len(self.posts)} posts x "
                f"{per_post} on {pages} listing page{'s' if pages > 1 else ''}")


class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.clear()

    def clear(self, expect_images=0):
        with self.lock:
            self.expect_images = expect_images
            self.all_images = threading.Event()
            self.first_api = None
            self.last_api = None
            self.last_image = None
            self.images = 0
            self.image_bytes = 0

    def api(self, t):
        with self.lock:
            if self.first_api is None:
                self.first_api = t
            self.last_api = t

    def image(self, t, n):
        with self.lock:
            self.last_image = t
            self.images += 1
            self.image_bytes += n
            if self.images == self.expect_images:
                self.all_images.set()


class Archive:
    """The fake archive: one asyncio loop on its own thread, so that the fake
    itself is not what a client at ten connections waits for."""

    def __init__(self, creators, log):
        self.by_user = {c.user: c for c in creators}
        self.images = {}
        for c in creators:
            self.images.update(c.images)
        self.log = log
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._serve, args=(ready,), daemon=True).start()
        ready.wait()

    def _serve(self, ready):
        asyncio.set_event_loop(self.loop)
        # Both clients reach one socket: gallery-dl's proxy through 127.0.0.1,
        # Gleanfold's node hosts through *.localhost, which may resolve to ::1.
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("::", 0))
        self.port = sock.getsockname()[1]
        self.server = self.loop.run_until_complete(asyncio.start_server(self._connection, sock=sock, backlog=128))
        ready.set()
        self.loop.run_forever()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)

    def _answer(self, target):
        """(status, content type, body, is an image) for one GET."""
        # gallery-dl asks the proxy in absolute form: http://kemono.party/...
        url = urllib.parse.urlsplit(target)
        parts = url.path.strip("/").split("/")
        # /api/{service}/user/{id} (gallery-dl), /api/v1/{service}/user/{id}/posts (Gleanfold)
        listing = None
        if len(parts) == 4 and parts[0] == "api" and parts[2] == "user":
            listing = parts[3]
        elif len(parts) == 6 and parts[:2] == ["api", "v1"] and parts[3] == "user" and parts[5] == "posts":
            listing = parts[4]
        if listing is not None:
            self.log.api(time.monotonic())
            creator = self.by_user.get(listing)
            if creator is None:
                return 404, "application/json", b'{"error":"Creator not found."}', False
            offset = int(urllib.parse.parse_qs(url.query).get("o", ["0"])[0])
            return 200, "application/json", json.dumps(creator.posts[offset:offset + PAGE]).encode(), False
        body = self.images.get(url.path)
        if body is None:
            return 404, "text/plain", b"not found", False
        return 200, KINDS[url.path.rsplit(".", 1)[-1]][1], body, True

    async def _connection(self, reader, writer):
        # drain() then returns only once the kernel has taken the whole reply.
        writer.transport.set_write_buffer_limits(0)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if length:
                    await reader.readexactly(length)
                if method != "GET":
                    status, kind, body, image = 405, "text/plain", b"", False
                else:
                    status, kind, body, image = self._answer(target)
                reason = {200: "OK", 404: "Not Found", 405: "Method Not Allowed"}[status]
                writer.write(f"HTTP/1.1 {status} {reason}\r\nContent-Type: {kind}\r\n"
                             f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                await writer.drain()
                if image:
                    self.log.image(time.monotonic(), len(body))
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()


def discard(folder):
    """Removes a run's folder and flushes the disk, so that the next run (of
    either client) does not pay for this one's files: without it the run
    after a gallery-dl run, whose 50 MiB were never synced, is about twice as
    slow."""
    shutil.rmtree(folder, ignore_errors=True)
    os.sync()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Host": "localhost"})
    if body is not None:
        req.add_header("Content-Type", "application/x-www-form-urlencoded")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


class Gleanfold:
    """The program on a fresh app folder, pointed at the fake archive."""

    def __init__(self, binary, archive_port, work, pacing_ms, stage_log=None, extra_env=None):
        self.port = free_port()
        self.home = tempfile.mkdtemp(prefix="home", dir=work)
        level = f"warn,{STAGE_TARGET}=debug" if stage_log is not None else "warn"
        env = {"GF_HOME": self.home, "GF_NO_PAUSE": "1", "OPEN_BROWSER": "false", "BIND_ADDR": f"127.0.0.1:{self.port}",
               "PY_WORKER": "/usr/bin/python3", "PATH": "/usr/bin:/bin", "SPDLOG_LEVEL": level,
               "API_BASE_URL": f"http://localhost:{archive_port}", "SKIP_THUMBNAIL": "true"}
        if pacing_ms is not None:
            env["MIN_PAGE_DELAY_MS"] = str(pacing_ms)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=stage_log if stage_log is not None else subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                call(self.port, "GET", "/api/health")
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise SystemExit("download_phase: the program did not start")
                time.sleep(0.02)

    def run(self, user, max_items, log=None, classify=False):
        """Starts a scrape run and waits for its end; the seconds from start to
        finished, the stats, and the monotonic time `finished` was seen. With
        `log`, it first waits for the fake to have served every image the log
        expects, without asking the program anything meanwhile: polling during
        the phase would take the interpreter lock from the fake and slow it
        for this client only."""
        form = urllib.parse.urlencode({"dork": f"creator:{SERVICE}:{user}", "classify": "1" if classify else "0",
                                       "max_pages": "10",
                                       "max_items": str(max_items)}).encode()
        start = time.monotonic()
        call(self.port, "POST", "/curate/start", form)
        if log is not None:
            log.all_images.wait(timeout=120)
        while True:
            active = call(self.port, "GET", "/curate/active")
            if active.get("finished"):
                seen = time.monotonic()
                return seen - start, active["stats"], seen
            time.sleep(0.001)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        discard(self.home)


def gallery_dl(archive_port, user, work):
    """The monotonic time gallery-dl exited at."""
    dest = tempfile.mkdtemp(prefix="gdl", dir=work)
    subprocess.run(["gallery-dl", "--config-ignore", "-q", "--proxy", f"http://127.0.0.1:{archive_port}", "-D", dest,
                    f"http://kemono.party/{SERVICE}/user/{user}"], check=True, stdin=subprocess.DEVNULL)
    exited = time.monotonic()
    discard(dest)
    return exited


def curl_parallel(archive_port, creator, work, log):
    """curl -Z --parallel-max 10 over the same images (no API request: from
    curl's start to the last image reply, and to its exit), into files of its
    own folder."""
    dest = tempfile.mkdtemp(prefix="curl", dir=work)
    config = os.path.join(dest, "urls")
    with open(config, "w") as f:
        for i, path in enumerate(creator.images):
            f.write(f'url = "http://127.0.0.1:{archive_port}{path}"\noutput = "{dest}/{i}.png"\n')
    start = time.monotonic()
    subprocess.run(["curl", "-sf", "-Z", "--parallel-max", "10", "-K", config], check=True, stdin=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    exited = time.monotonic()
    seconds = log.last_image - start
    discard(dest)
    return seconds, exited - start


def phase(log, expected):
    if log.images != expected or log.first_api is None:
        raise SystemExit(f"download_phase: {log.images} of {expected} images were served")
    return log.last_image - log.first_api


# The shapes measured: image counts, body sizes, formats and listing pages.
# The first is the one this benchmark has always measured.
SHAPES = [
    ("4242", dict(posts=40, per_post=5, size=256 * 1024, kind="png")),
    ("4343", dict(posts=20, per_post=5, size=64 * 1024, kind="jpg")),
    ("4444", dict(posts=150, per_post=2, size=128 * 1024, kind="jpg")),
    ("4545", dict(posts=120, per_post=1, size=512 * 1024, kind="png")),
    ("4646", dict(posts=300, per_post=1, size=64 * 1024, kind="png")),
    ("4747", dict(posts=100, per_post=3, size=512 * 1024, kind="jpg")),
]


def runs_text(times):
    return ", ".join(f"{t * 1000:.0f}" for t in times)


def measure_shape(programs, port, work, log, creator, runs):
    """Alternating runs of gallery-dl, curl and each program on one creator;
    prints the medians and the ratios of this shape."""
    expected = len(creator.images)
    gf_times, gdl_times, curl_times = {name: [] for name in programs}, [], []
    # The same runs to their end.
    gf_ends, gdl_ends, curl_ends = {name: [] for name in programs}, [], []
    # The first run of each writes into pages the machine has not used
    # yet, which costs several times the rest: a warm-up round, not counted.
    for round_no, measured in enumerate([False] + [True] * runs):
        if HAVE_GALLERY_DL:
            log.clear()
            exited = gallery_dl(port, creator.user, work)
            if measured:
                gdl_times.append(phase(log, expected))
                gdl_ends.append(exited - log.first_api)
        log.clear()
        seconds, to_exit = curl_parallel(port, creator, work, log)
        if measured:
            if log.images != expected:
                raise SystemExit(f"download_phase: curl got {log.images} of {expected} images")
            curl_times.append(seconds)
            curl_ends.append(to_exit)

        # Two builds take turns at running right after gallery-dl.
        names = list(programs)
        names = names[round_no % len(names):] + names[:round_no % len(names)]
        for name in names:
            program = Gleanfold(programs[name], port, work, pacing_ms=0)
            try:
                log.clear(expect_images=expected)
                _, stats, seen = program.run(creator.user, max_items=1000, log=log)
                if measured:
                    gf_times[name].append(phase(log, expected))
                    gf_ends[name].append(seen - log.first_api)
                if stats["downloaded"] != expected:
                    raise SystemExit(f"download_phase: the run downloaded {stats['downloaded']} of {expected}")
            finally:
                program.stop()

    mib = sum(len(b) for b in creator.images.values()) / (1 << 20)
    print(f"download phase, {creator.shape()} ({mib:.0f} MiB), first API request to last image reply, "
          f"median of {runs}:")
    gdl = statistics.median(gdl_times) if gdl_times else None
    if gdl is not None:
        print(f"   gallery-dl {gallery_dl_version():10} {gdl * 1000:8.1f} ms  {expected / gdl:7.0f} images/s  "
              f"(runs {runs_text(gdl_times)})")
    cu = statistics.median(curl_times)
    print(f"   curl -Z --parallel-max 10 {cu * 1000:8.1f} ms  {expected / cu:7.0f} images/s  "
          f"(runs {runs_text(curl_times)})")
    for name, times in gf_times.items():
        gf = statistics.median(times)
        print(f"   {name:25} {gf * 1000:8.1f} ms  {expected / gf:7.0f} images/s  (runs {runs_text(times)})")
    for name, times in gf_times.items():
        if gdl is not None:
            print(f"   image rate {name} / gallery-dl: {gdl / statistics.median(times):.2f}x  (target >= 2.00x)")
        print(f"   image rate {name} / curl:       {cu / statistics.median(times):.2f}x  (target >= 0.50x)")
    print(f"  the same runs to their end (gallery-dl: first API request to exit; curl: start to exit; "
          f"Gleanfold: first API request to `finished`, every file synced and registered):")
    gdl_end = statistics.median(gdl_ends) if gdl_ends else None
    cu_end = statistics.median(curl_ends)
    if gdl_end is not None:
        print(f"   gallery-dl                {gdl_end * 1000:8.1f} ms  (runs {runs_text(gdl_ends)})")
    print(f"   curl -Z --parallel-max 10 {cu_end * 1000:8.1f} ms  (runs {runs_text(curl_ends)})")
    for name, ends in gf_ends.items():
        end = statistics.median(ends)
        print(f"   {name:25} {end * 1000:8.1f} ms  (runs {runs_text(ends)})")
        if gdl_end is not None:
            print(f"   to the end, {name} / gallery-dl: {gdl_end / end:.2f}x  (target >= 2.00x)")
        print(f"   to the end, {name} / curl:       {cu_end / end:.2f}x  (target >= 0.50x)")
    summary = {name: (gdl / statistics.median(gf_times[name]) if gdl else None,
                      cu / statistics.median(gf_times[name]),
                      gdl_end / statistics.median(gf_ends[name]) if gdl_end else None,
                      cu_end / statistics.median(gf_ends[name])) for name in programs}
    return summary


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    shapes = [Creator(user, **shape) for user, shape in SHAPES]
    # GF_BENCH_SHAPES=1,3 measures those shapes alone (counted from 1).
    if os.environ.get("GF_BENCH_SHAPES"):
        shapes = [shapes[int(i) - 1] for i in os.environ["GF_BENCH_SHAPES"].split(",")]
    paced = Creator("5151", posts=4 * PAGE + 10, per_post=1, size=16 * 1024)
    log = Log()
    server = Archive(shapes + [paced], log)
    port = server.port
    if not HAVE_GALLERY_DL:
        print("download_phase: gallery-dl is not installed (Debian's package could not be installed): "
              "measured against curl only")

    with tempfile.TemporaryDirectory(prefix="gf-bench-dl") as work:
        # GF_BENCH_BEFORE names another build of the program (an earlier
        # commit, say), measured in the same alternation.
        programs = {"gleanfold": binary}
        if os.environ.get("GF_BENCH_BEFORE"):
            programs = {"before": os.environ["GF_BENCH_BEFORE"], "gleanfold": binary}
        summaries = [(creator, measure_shape(programs, port, work, log, creator, runs)) for creator in shapes]
        print("every shape, Gleanfold's ratios (last reply / finished):")
        for creator, summary in summaries:
            for name, (gdl_phase, cu_phase, gdl_end, cu_end) in summary.items():
                vs_gdl = f"{gdl_phase:.2f}x / {gdl_end:.2f}x" if gdl_phase else "n/a"
                print(f"   {creator.shape():55} {name:9} vs gallery-dl {vs_gdl:15} vs curl "
                      f"{cu_phase:.2f}x / {cu_end:.2f}x")

        if os.environ.get("GF_BENCH_STAGES", "1") != "0":
            for name, program in programs.items():
                stage_profile(name, program, port, work, log, shapes[0], len(shapes[0].images))

        whole = []
        for _ in range(3):
            program = Gleanfold(binary, port, work, pacing_ms=None)
            try:
                log.clear()
                seconds, stats, _ = program.run(paced.user, max_items=1000)
                phase(log, len(paced.images))
                whole.append((seconds, log.last_api - log.first_api, stats["fetched_pages"]))
            finally:
                program.stop()
        seconds = statistics.median(w[0] for w in whole)
        search = statistics.median(w[1] for w in whole)
        print(f"whole run, default MIN_PAGE_DELAY_MS, {len(paced.posts)} posts on {whole[0][2]} pages "
              f"of one creator (1 image of 16 KiB each), median of 3:")
        print(f"   start to finished {seconds * 1000:8.1f} ms, "
              f"of which first to last page request {search * 1000:8.1f} ms")

    server.close()


def stage_profile(name, binary, port, work, log, creator, expected):
    """One extra run with the program's per-item stage lines on (not one of
    the measured runs): the median time each item spent between two steps,
    and the sum over items, in milliseconds."""
    import re
    field = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
    path = os.path.join(work, "stages.log")
    with open(path, "wb") as out:
        program = Gleanfold(binary, port, work, pacing_ms=0, stage_log=out)
        try:
            log.clear(expect_images=expected)
            _, _, seen = program.run(creator.user, max_items=1000, log=log)
            api_start, last_api, last_reply = log.first_api, log.last_api, log.last_image
        finally:
            program.stop()
    queued, items = {}, []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = dict(field.findall(line))
            if "download queued" in line:
                queued[fields.get("id")] = int(fields["queued"])
            elif "download stages" in line:
                items.append(fields)
    # The steps this build's lines have (an earlier build may lack some).
    steps = [k for k in STAGES if k == "queued" or (items and k in items[0])]
    rows = []
    for it in items:
        t = {k: int(it[k]) for k in steps[1:] if k in it}
        t["queued"] = queued.get(it.get("id"), 0)
        if all(t.get(k) for k in steps):
            rows.append(t)
    if not rows:
        print("stage profile: no stage lines (is the target on?)")
        return
    print(f"stage profile of {name}, one more run with the stage lines on, {len(rows)} items "
          f"(median / sum over items, ms; the steps overlap across workers):")
    for a, b in zip(steps, steps[1:]):
        spans = [(r[b] - r[a]) / 1000 for r in rows]
        print(f"   {a:>13} -> {b:<13} {statistics.median(spans):8.2f} {sum(spans):9.1f}")
    whole = [(r["emitted"] - r["queued"]) / 1000 for r in rows]
    print(f"   {'queued':>13} -> {'emitted':<13} {statistics.median(whole):8.2f} {sum(whole):9.1f}")
    # The same run on one clock (the program's steady clock is the
    # monotonic one): when the first and the last item passed each step,
    # from the first API request, beside the fake's and the run's own marks.
    def at(t):
        return f"{(t - api_start) * 1000:8.1f}"
    print(f"   timeline (ms from the first API request): last API request {at(last_api)}, last image reply "
          f"{at(last_reply)}, finished seen {at(seen)}")
    for step in steps:
        times = sorted(r[step] / 1e6 for r in rows)
        print(f"   {step:>13}  first {at(times[0])}  median {at(times[len(times) // 2])}  last {at(times[-1])}")


def gallery_dl_version():
    out = subprocess.run(["gallery-dl", "--version"], capture_output=True, text=True)
    return out.stdout.strip()


if __name__ == "__main__":
    main()
