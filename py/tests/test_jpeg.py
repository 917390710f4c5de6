"""A JPEG's marker structure, read before decoding: its size, what the
decoder would hold for it, and the broken files refused up front."""

import io

import numpy as np
import pytest
from PIL import Image

from jpeg_bytes import crafted_jpeg, segment
from pixel_worker.errors import BadImage
from pixel_worker.jpeg import BYTES_PER_COEFFICIENT_BLOCK, MAX_JPEG_SCANS, jpeg_check, jpeg_layout


def encoded(progressive=False, subsampling=2, size=(320, 240), **kw) -> bytes:
    rng = np.random.default_rng(1)
    img = Image.fromarray(rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=85, progressive=progressive, subsampling=subsampling, **kw)
    return buf.getvalue()


def blocks(width, height, factor=1):
    return -(-width // (8 * factor)) * factor * -(-height // (8 * factor)) * factor


@pytest.mark.parametrize("data, layout", [
    (encoded(), (320, 240, 0)),  # one scan: decoded strip by strip
    (encoded(size=(321, 243)), (321, 243, 0)),
    # progressive 4:2:0: luma in 16x16 units, two chroma planes at half size
    (encoded(progressive=True), (320, 240, (blocks(320, 240, 2) + 2 * blocks(160, 120)) * BYTES_PER_COEFFICIENT_BLOCK)),
    (crafted_jpeg(24000, 24000), (24000, 24000, blocks(24000, 24000) * BYTES_PER_COEFFICIENT_BLOCK)),
    # one scan per component keeps every coefficient as well
    (crafted_jpeg(1200, 800, ((1, 1),) * 3, progressive=False, separate=True),
     (1200, 800, 3 * blocks(1200, 800) * BYTES_PER_COEFFICIENT_BLOCK)),
    (crafted_jpeg(1200, 800, ((1, 1),) * 3, progressive=False), (1200, 800, 0)),
    (crafted_jpeg(640, 480, extra_scans=MAX_JPEG_SCANS - 1), (640, 480, blocks(640, 480) * BYTES_PER_COEFFICIENT_BLOCK)),
], ids=lambda v: "" if isinstance(v, bytes) else str(v))
def test_layout_of_sound_files(data, layout):
    assert jpeg_layout(data) == layout


def _garbled(data: bytes) -> bytes:
    b = bytearray(data)
    mid = len(b) // 2
    b[mid:mid + 600] = np.random.default_rng(4).integers(0, 256, 600, dtype=np.uint8).tobytes()
    return bytes(b)


PLAIN = encoded()


@pytest.mark.parametrize("data, message", [
    (b"", "no start of image"),
    (b"\x89PNG\r\n", "no start of image"),
    (PLAIN[: len(PLAIN) * 2 // 3], "truncated"),
    (PLAIN[:-2], "truncated"),
    (crafted_jpeg(640, 480, end=False), "truncated"),
    (crafted_jpeg(640, 480, extra_scans=MAX_JPEG_SCANS), "too many scans"),
    (crafted_jpeg(640, 480, extra_scans=20000), "too many scans"),
    (_garbled(PLAIN), "corrupt JPEG data"),
    (PLAIN[:2] + b"\x00\x00" + PLAIN[2:], "stray bytes"),
    (PLAIN[:2] + b"\xff\xe0\xff\xf0" + b"x" * 10, "bad segment length"),
    (PLAIN[:2] + b"\xff\xe0\x00\x01" + PLAIN[2:], "bad segment length"),
    (b"\xff\xd8" + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\xff\xd9", "scan before the frame header"),
    (b"\xff\xd8" + segment(0xDB, b"\x00" + b"\x01" * 64) + b"\xff\xd9", "no image data"),
    (b"\xff\xd8\xff\xc0\x00\x08\x08\x00\x10\x00\x10\x00\xff\xd9", "bad frame header"),
], ids=lambda v: "" if isinstance(v, bytes) else str(v))
def test_broken_files_are_refused(data, message):
    with pytest.raises(BadImage, match=message):
        jpeg_layout(data)


def test_a_file_is_checked_in_place(tmp_path):
    (tmp_path / "empty.jpg").write_bytes(b"")
    (tmp_path / "plain.jpg").write_bytes(PLAIN)
    with pytest.raises(BadImage, match="empty file"):
        jpeg_check(str(tmp_path / "empty.jpg"))
    assert jpeg_check(str(tmp_path / "plain.jpg")) == (320, 240, 0)


def test_every_garbled_middle_is_caught():
    # Garbage over entropy-coded data shows as a marker that cannot follow a
    # scan, or bytes where a marker must be.
    for seed in range(16):
        b = bytearray(PLAIN)
        mid = len(b) // 2
        b[mid:mid + 1500] = np.random.default_rng(seed).integers(0, 256, 1500, dtype=np.uint8).tobytes()
        with pytest.raises(BadImage):
            jpeg_layout(bytes(b))
