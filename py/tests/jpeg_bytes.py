"""Hand-made JPEG byte streams: a marker structure without a real image, as
bombs and broken files are built."""

import struct


def segment(marker: int, body: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def crafted_jpeg(width: int, height: int, sampling=((1, 1),), progressive: bool = True, extra_scans: int = 0,
                 separate: bool = False, end: bool = True) -> bytes:
    out = bytearray(b"\xff\xd8")
    out += segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = struct.pack(">BHHB", 8, height, width, len(sampling))
    for i, (h, v) in enumerate(sampling):
        frame += bytes([i + 1, (h << 4) | v, 0])
    out += segment(0xC2 if progressive else 0xC0, frame)
    out += segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    out += segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    ids = list(range(1, len(sampling) + 1))

    def scan(comps, ss, se, ahal):
        header = bytes([len(comps)]) + b"".join(bytes([c, 0]) for c in comps) + bytes([ss, se, ahal])
        return segment(0xDA, header) + b"\x00" * 16

    if progressive:
        out += scan(ids, 0, 0, 0x01)
        for _ in range(extra_scans):
            out += scan(ids, 0, 0, 0x10)
    elif separate:
        for c in ids:
            out += scan([c], 0, 63, 0)
    else:
        out += scan(ids, 0, 63, 0)
    if end:
        out += b"\xff\xd9"
    return bytes(out)
