"""The decode limits: what is refused before decoding, and the budget of
full-size bytes the threads share."""

import struct
import threading
import zlib

import pytest
from PIL import Image

from jpeg_bytes import crafted_jpeg
from pixel_worker import budget
from pixel_worker.budget import DecodeBudget, return_big_buffers_to_the_system
from pixel_worker.errors import ImageTooLarge

import worker


def png_header_only(path, width, height):
    """A PNG whose header claims `width` x `height` over one tiny data chunk:
    opening it reads the size, decoding it would allocate the whole image."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 16))
                     + chunk(b"IEND", b""))


@pytest.mark.parametrize("name, make, error", [
    ("wide.png", lambda p: png_header_only(p, 64_000_001, 1), "image too large: 64000001x1"),
    ("huge.png", lambda p: png_header_only(p, 14000, 14000), "image too large: 14000x14000"),
    # progressive: every coefficient of the full image is held, whatever the scale
    ("prog.jpg", lambda p: p.write_bytes(crafted_jpeg(24000, 24000)), "image too large: 24000x24000"),
    ("sep.jpg", lambda p: p.write_bytes(crafted_jpeg(12000, 12000, ((1, 1),) * 3, progressive=False, separate=True)),
     "image too large: 12000x12000"),
])
def test_images_beyond_the_limits_are_refused_before_decoding(tmp_path, name, make, error):
    make(tmp_path / name)
    free = budget.BUDGET.free
    with pytest.raises(ImageTooLarge, match=error):
        worker.score_file(str(tmp_path / name))
    assert budget.BUDGET.free == free  # nothing is held after a refusal


def test_a_large_single_scan_jpeg_is_decoded_at_reduced_scale(tmp_path):
    Image.new("RGB", (8000, 6000), (120, 110, 100)).save(tmp_path / "big.jpg", quality=70)
    result = worker.score_file(str(tmp_path / "big.jpg"))
    assert result["scores"]["components"]["size"] == pytest.approx(48.0)
    assert budget.BUDGET.free == budget.DECODE_BUDGET


def test_reservations_wait_for_room_and_an_oversized_one_for_the_whole_budget():
    b = DecodeBudget(100)
    first = b.reserve(60)
    assert (first, b.free) == (60, 40)
    got = {}

    def take(name, size):
        got[name] = b.reserve(size)

    waiting = threading.Thread(target=take, args=("second", 60))
    waiting.start()
    waiting.join(0.3)
    assert waiting.is_alive() and "second" not in got  # 60 more do not fit beside the first
    b.release(first)
    waiting.join(30)
    assert got["second"] == 60 and b.free == 40

    oversized = threading.Thread(target=take, args=("huge", 500))
    oversized.start()
    oversized.join(0.3)
    assert oversized.is_alive()  # it needs the budget to itself
    b.release(got["second"])
    oversized.join(30)
    assert got["huge"] == 100 and b.free == 0
    b.release(got["huge"])
    assert b.free == 100


def test_many_threads_never_hold_more_than_the_budget():
    b = DecodeBudget(1000)
    held = []
    peak = []
    lock = threading.Lock()

    def work(size):
        for _ in range(200):
            got = b.reserve(size)
            with lock:
                held.append(got)
                peak.append(sum(held))
            with lock:
                held.remove(got)
            b.release(got)

    threads = [threading.Thread(target=work, args=(s,)) for s in (300, 400, 500, 700, 1500)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert max(peak) <= 1000 and b.free == 1000


def test_the_allocator_is_told_to_map_big_blocks_on_their_own():
    assert return_big_buffers_to_the_system()  # glibc has mallopt
