"""The request loop: the ready line once the detector is loaded, then each
request scored (a thumbnail as it is read, a larger file on a pool of
threads whose decodes overlap; see turns) and answered once."""

import io
import mmap
import os
import stat
import sys
import threading
import traceback
from concurrent.futures import Future, ThreadPoolExecutor
from typing import BinaryIO, Callable, Iterable, NoReturn

import numpy as np

from .budget import return_big_buffers_to_the_system
from .decode import is_animation, open_image, prepare_frames
from .errors import BadImage, ImageTooLarge
from .jpeg import jpeg_layout
from .probe import Probe, load_probe
from .protocol import READY_ID, BadRequest, Replies, exit_lost, log, log_exception, parse_request
from .turns import give_up_around_every_call, gives_up_around_every_call, python_turn
from .scoring import PILLOW_VERSION, SCORER_ID, detail_of, measure, pixel_core_path, score_image, score_plain_jpeg

# Thumbnails measured natively, on a shared 8-core machine: 1 thread ~900
# items/s, 2 and 3 threads ~1,300-1,500, 4 threads ~1,050 at a third more CPU
# per item (the turn and the interpreter lock passed around more often).
MAX_THREADS = 3


# Files up to this size are read into memory; larger ones are mapped. A
# mapping costs more than a thumbnail's whole read (its page faults, and an
# unmapping that every thread of the worker waits on), but keeps a large
# original out of the heap.
READ_WHOLE_BYTES = 8 << 20


def _file_bytes(path: str) -> bytes | mmap.mmap | None:
    """The file's bytes, read once for both the JPEG check and the decoder:
    in memory when small, mapped when large; None for an empty file."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size == 0:
            return None
        if size <= READ_WHOLE_BYTES:
            return f.read()
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


def score_file(path: str, probe: Probe | None = None) -> dict:
    """The scoring of one request, by file path: {"scores", "class", "phash"}.
    Raises ImageTooLarge or BadImage for a file that cannot be scored, and
    OSError for one that cannot be read."""
    with python_turn():
        return _score_file(path, probe)


def _score_file(path: str, probe: Probe | None) -> dict:
    data = _file_bytes(path)
    result = score_plain_jpeg(data) if isinstance(data, bytes) else None
    if result is None:
        result = _score_opened(path, data)
    if probe is not None:
        probe.apply(result["scores"])
    return result


def _score_opened(path: str, data: bytes | mmap.mmap | None) -> dict:
    """The scoring of a file Pillow opens: any but a plain JPEG."""
    try:
        img = open_image(path if data is None else (io.BytesIO(data) if isinstance(data, bytes) else data))
        try:
            coefficient_bytes = 0
            if img.format in ("JPEG", "MPO"):
                width, height, coefficient_bytes = jpeg_layout(data)
                if (width, height) != img.size:
                    raise BadImage("corrupt JPEG data: frame header does not match the image")
            if is_animation(img):
                result = _score_animation(img)
            else:
                result = score_image(img, coefficient_bytes)
        finally:
            img.close()  # a second close (prepare closes what it decoded) is harmless
    finally:
        if isinstance(data, mmap.mmap):
            data.close()
    return result


def _score_animation(img) -> dict:
    """An animation is scored by its most detailed candidate frame (the
    earliest of equals): its first frame is often blank, a fade-in or a
    title card, while the page shows it moving. The result's provenance
    names the frame."""
    frames, size = prepare_frames(img)
    details = [detail_of(work) for _, work in frames]
    best = max(range(len(frames)), key=lambda i: (details[i], -i))
    result = measure(frames[best][1], size)
    result["provenance"] = {"frame": frames[best][0], "frames_examined": len(frames)}
    return result


def result_for(path: str, score: Callable[[str], dict]) -> dict:
    """The result of one request without its id: the scores, or the error
    that stopped them. Never raises for an ordinary failure; an unexpected
    one is logged with its traceback as well."""
    try:
        return score(path)
    except (ImageTooLarge, BadImage) as exc:
        return {"error": str(exc)}
    except OSError as exc:  # a file gone, unreadable, or cut short: that image's failure
        return {"error": f"{type(exc).__name__}: {exc}"}
    except Exception as exc:
        log_exception(f"scoring {path!r} failed")
        return {"error": f"{type(exc).__name__}: {exc}"}


def ready_payload(probe: Probe | None = None) -> dict:
    payload = {
        "scores": True,
        "clip_id": SCORER_ID,
        "scorer": "pixel statistics (numpy, Pillow); vuzaviz_heuristic is uncalibrated",
        "numpy": np.__version__,
        "pillow": PILLOW_VERSION,
        # the native statistics library measuring, or null for numpy
        "pixel_core": pixel_core_path(),
    }
    if probe is not None:
        payload["probe_sha256"] = probe.sha256
        payload["blend"] = {"probe": probe.weight}
        payload["probe_cv_auc"] = probe.cv_auc
    return payload


# While numpy measures, a file up to this size (a thumbnail) is scored by the
# thread that reads the requests, as it comes: handing it to a pool thread
# cost more than scoring it (a wake-up of another thread, and the interpreter
# lock passed back and forth while both run), and threads scoring thumbnails
# side by side scored fewer than one. Larger files go to the pool, where
# their decodes overlap (see turns). With the native core each thread reads
# requests itself and scores each as it comes: a thumbnail then holds the
# interpreter for its few Python steps alone, and handing it over from one
# reading thread took a third as long as scoring it (the pool thread's
# wake-up, on a busy machine).
INLINE_BYTES = 1 << 20


def _small(path: str) -> bool:
    """A regular file of at most INLINE_BYTES. Anything else (a pipe, whose
    opening could wait for good) goes to the pool, where it holds one thread."""
    try:
        st = os.stat(path)
    except OSError:
        return True  # its error is answered at once
    return stat.S_ISREG(st.st_mode) and st.st_size <= INLINE_BYTES


def serve(lines: Iterable[bytes], replies: Replies, score: Callable[[str], dict], threads: int,
          lost: Callable[[str], NoReturn] = exit_lost) -> None:
    """Answers every request of `lines` exactly once, on `threads` threads
    (each reading requests with the native core; one reading them, small
    files scored there, while numpy measures); returns when the input has
    ended and every reply is written. A request that could not be answered
    ends the worker through `lost`, with the reason on stderr."""

    def answer(request_id: str, path: str) -> None:
        with python_turn():  # the reply's encoding too (see turns)
            replies.reply(request_id, result_for(path, score))

    def failed(exc: BaseException, request_id: str) -> None:
        trace = "".join(traceback.format_exception(exc)).rstrip()
        log(f"answering {request_id!r} failed\n{trace}")
        lost(f"request {request_id!r} is left without a reply")

    def check(future: Future, request_id: str) -> None:
        exc = future.exception()
        if exc is not None:
            failed(exc, request_id)

    source = iter(lines)
    source_lock = threading.Lock()

    def next_line() -> bytes | None:
        with source_lock:  # one thread waits for the next line, the others for it
            return next(source, None)

    readers = threads if gives_up_around_every_call() else 1

    def read_and_answer(pool: ThreadPoolExecutor) -> None:
        while (raw := next_line()) is not None:
            try:
                request = parse_request(raw)
            except BadRequest as exc:
                shown = raw.decode("utf-8", errors="replace").strip()
                log(f"unreadable request line ({exc}): {shown[:200]!r}")
                if exc.request_id is not None:
                    replies.reply(exc.request_id, {"error": f"bad request: {exc}"})
                continue
            if request is None:
                continue
            if readers == 1 and threads > 1 and not _small(request.path):
                future = pool.submit(answer, request.id, request.path)
                future.add_done_callback(lambda f, request_id=request.id: check(f, request_id))
                continue
            try:
                answer(request.id, request.path)
            except Exception as exc:
                failed(exc, request.id)

    with ThreadPoolExecutor(max_workers=threads if readers == 1 else 1) as pool:
        others = [threading.Thread(target=read_and_answer, args=(pool,), name=f"requests-{i}", daemon=True)
                  for i in range(1, readers)]
        for t in others:
            t.start()
        read_and_answer(pool)
        for t in others:
            t.join()


def main(stdin: BinaryIO | None = None, stdout: BinaryIO | None = None) -> None:
    stdout = stdout or open(sys.stdout.fileno(), "wb", closefd=False)
    replies = Replies(stdout)
    return_big_buffers_to_the_system()
    probe = load_probe(os.environ.get("VUZAVIZ_PROBE", "").strip())
    threads = max(1, min(MAX_THREADS, os.cpu_count() or 1))
    give_up_around_every_call(pixel_core_path() is not None)
    log(f"pixel scorer {SCORER_ID} ready with {threads} threads, measuring with {pixel_core_path() or 'numpy'}")
    replies.send({"id": READY_ID, "provenance": ready_payload(probe)})
    serve(stdin or sys.stdin.buffer, replies, lambda path: score_file(path, probe), threads)
    log("stdin closed; exiting")
