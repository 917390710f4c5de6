"""A JPEG's marker structure, read before the file is decoded: libjpeg would
decode a broken file into garbled pixels with no more than a warning nobody
sees, and a progressive file holds every DCT coefficient of the full image
whatever scale it is decoded at."""

import mmap
import os
import re

from .errors import BadImage

# libjpeg decodes a progressive or multi-scan JPEG into a buffer of every
# DCT coefficient of the full-size image (64 two-byte values per 8x8 block
# of each component), whatever scale it is asked to output.
BYTES_PER_COEFFICIENT_BLOCK = 128
# A camera's progressive JPEG has about ten scans; each scan is a pass of the
# decoder over the whole image, so thousands of empty ones hold a thread.
MAX_JPEG_SCANS = 100

# A marker inside entropy-coded data: 0xFF followed by anything but a stuffed
# zero, a restart marker or another fill byte.
_ENTROPY_MARKER = re.compile(rb"\xff[\x01-\xcf\xd8-\xfe]")
_SOF = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
_PROGRESSIVE_SOF = frozenset((0xC2, 0xC6, 0xCA, 0xCE))
# Markers that may follow a scan: another scan and the tables between
# progressive scans (DHT, DAC, DQT, DNL, DRI), comments, application data and
# the end of the image.
_AFTER_SCAN = frozenset((0xC4, 0xCC, 0xDA, 0xDB, 0xDC, 0xDD, 0xD9, 0xFE)) | frozenset(range(0xE0, 0xF0))


def jpeg_layout(data: bytes) -> tuple[int, int, int]:
    """(width, height, bytes of the decoder's coefficient buffer, 0 for a
    single-scan file) of a JPEG's bytes, read from its markers alone. Raises
    BadImage for a file with too many scans, cut short, or with bytes where a
    marker must be: libjpeg would decode such a file into garbled pixels with
    no more than a warning nobody sees."""
    n = len(data)
    if data[:2] != b"\xff\xd8":
        raise BadImage("corrupt JPEG data: no start of image")
    pos, scans, frame, first_scan = 2, 0, None, None
    after_scan = False
    while True:
        if pos >= n:
            raise BadImage("corrupt JPEG data: truncated (no end of image)")
        if data[pos] != 0xFF:
            raise BadImage(f"corrupt JPEG data: stray bytes before a marker at offset {pos}")
        while pos < n and data[pos] == 0xFF:
            pos += 1
        if pos >= n:
            raise BadImage("corrupt JPEG data: truncated (no end of image)")
        marker = data[pos]
        pos += 1
        if marker == 0xD9:
            break
        if after_scan and marker not in _AFTER_SCAN:
            raise BadImage(f"corrupt JPEG data: unexpected marker 0x{marker:02x} at offset {pos - 2}")
        if marker == 0x01:
            continue
        if 0xD0 <= marker <= 0xD8 or marker == 0x00:
            raise BadImage(f"corrupt JPEG data: unexpected marker 0x{marker:02x} at offset {pos - 2}")
        if pos + 2 > n:
            raise BadImage("corrupt JPEG data: truncated (no end of image)")
        length = (data[pos] << 8) | data[pos + 1]
        end = pos + length
        if length < 2 or end > n:
            raise BadImage(f"corrupt JPEG data: bad segment length at offset {pos}")
        if marker in _SOF:
            if frame is not None or length < 8:
                raise BadImage("corrupt JPEG data: bad frame header")
            height = (data[pos + 3] << 8) | data[pos + 4]
            width = (data[pos + 5] << 8) | data[pos + 6]
            count = data[pos + 7]
            if length < 8 + 3 * count or count == 0:
                raise BadImage("corrupt JPEG data: bad frame header")
            sampling = [(data[pos + 9 + 3 * i] >> 4, data[pos + 9 + 3 * i] & 15) for i in range(count)]
            frame = (marker, width, height, sampling)
        after_scan = False
        if marker == 0xDA:
            scans += 1
            if scans > MAX_JPEG_SCANS:
                raise BadImage(f"JPEG has too many scans (more than {MAX_JPEG_SCANS})")
            if frame is None or length < 3:
                raise BadImage("corrupt JPEG data: scan before the frame header")
            if first_scan is None:
                first_scan = data[pos + 2]
            found = _ENTROPY_MARKER.search(data, end)
            if found is None:
                raise BadImage("corrupt JPEG data: truncated (no end of image)")
            end = found.start()
            after_scan = True
        pos = end
    if frame is None or scans == 0:
        raise BadImage("corrupt JPEG data: no image data")
    marker, width, height, sampling = frame
    if marker not in _PROGRESSIVE_SOF and first_scan >= len(sampling):
        return width, height, 0
    hmax = max(h for h, _ in sampling) or 1
    vmax = max(v for _, v in sampling) or 1
    blocks = 0
    for h, v in sampling:
        h, v = max(h, 1), max(v, 1)
        wb = -(-(-(-width * h // hmax)) // 8)
        hb = -(-(-(-height * v // vmax)) // 8)
        blocks += (-(-wb // h) * h) * (-(-hb // v) * v)
    return width, height, blocks * BYTES_PER_COEFFICIENT_BLOCK


def jpeg_check(path: str) -> tuple[int, int, int]:
    """jpeg_layout of the file at `path`, read without copying it."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            raise BadImage("corrupt JPEG data: empty file")
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return jpeg_layout(data)
