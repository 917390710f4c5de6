"""The native pixel statistics (gf-pixel, built beside the program): the
numbers of scoring.measure in one foreign call, which runs without the
interpreter lock, so that requests on several threads measure at once.

The server names the library in PIXEL_CORE_ENV. Without it the worker
measures with numpy; a library that is named but cannot be used is said so
once on stderr, and numpy measures then too."""

import ctypes
import os
from dataclasses import dataclass

from .protocol import log
from .turns import outside_turn

PIXEL_CORE_ENV = "GF_PIXEL_CORE"
# The record layout this module mirrors (GF_PIXEL_ABI of gf/pixel/measure.h).
ABI = 2

_FIELDS = (
    "chroma_mean",
    "lightness_mean",
    "lightness_std",
    "neutral_frac",
    "grey_frac",
    "concentration",
    "coloured_chroma",
    "stone_delta_e",
    "glcm_contrast",
    "glcm_homogeneity",
    "sharpness",
    "edge_density",
    "colourfulness",
    "entropy",
)


class _Stats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in _FIELDS] + [
        ("phash", ctypes.c_uint64),
        ("phash_valid", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


class _JpegScore(ctypes.Structure):
    _fields_ = [("stats", _Stats), ("width", ctypes.c_int32), ("height", ctypes.c_int32)]


def _read(out: _Stats) -> tuple[dict, str | None]:
    stats = {name: getattr(out, name) for name in _FIELDS}
    return stats, (f"{out.phash:016x}" if out.phash_valid else None)


@dataclass(frozen=True)
class PixelCore:
    path: str
    _measure: object
    _score_jpeg: object

    def measure(self, planes) -> tuple[dict, str | None]:
        """The statistics (by field name) and the phash (None when the band is
        too flat) of scoring.Planes."""
        if planes.work.mode != "RGB":
            raise ValueError(f"pixel core measures 8-bit RGB, not {planes.work.mode}")
        out = _Stats()
        (w, h), (dw, dh), (hw, hh) = planes.work.size, planes.detail.size, planes.hash.size
        args = (planes.work.tobytes(), planes.grey.tobytes(), w, h, planes.detail.tobytes(), dw, dh,
                planes.hash.tobytes(), hw, hh, ctypes.byref(out))
        with outside_turn():
            status = self._measure(*args)
        if status != 0:
            raise ValueError(f"pixel core refused planes of {w}x{h}, {dw}x{dh}, {hw}x{hh}")
        return _read(out)

    def score_jpeg(self, data: bytes, box: tuple[int, int], detail_reduce: int,
                   max_pixels: int) -> tuple[dict, str | None, tuple[int, int]] | None:
        """The statistics, phash and original size of a plain JPEG's bytes,
        decoded and fitted into `box` as decode.prepare would and measured in
        the same call; None for a file left to the Python path (see
        gf/pixel/jpeg_thumbnail.h)."""
        out = _JpegScore()
        with outside_turn():
            status = self._score_jpeg(data, len(data), box[0], box[1], detail_reduce, max_pixels, ctypes.byref(out))
        if status != 0:
            return None
        stats, phash = _read(out.stats)
        return stats, phash, (out.width, out.height)


def load(path: str) -> PixelCore | None:
    """The library at `path`, or None (with one stderr line) when it cannot be
    loaded or is of another layout."""
    try:
        lib = ctypes.CDLL(path)  # CDLL, not PyDLL: its calls let go of the interpreter lock
        abi = lib.gf_pixel_abi
        abi.restype = ctypes.c_int32
        abi.argtypes = []
        if abi() != ABI:
            log(f"pixel core {path} has layout {abi()}, not {ABI}; measuring with numpy")
            return None
        fn = lib.gf_pixel_measure
        score_jpeg = lib.gf_pixel_score_jpeg
    except (OSError, AttributeError) as exc:
        log(f"pixel core {path} not usable ({exc}); measuring with numpy")
        return None
    u8 = ctypes.c_char_p  # bytes objects are passed by address, without a copy
    i32 = ctypes.c_int32
    fn.restype = i32
    fn.argtypes = [u8, u8, i32, i32, u8, i32, i32, u8, i32, i32, ctypes.POINTER(_Stats)]
    score_jpeg.restype = i32
    score_jpeg.argtypes = [u8, ctypes.c_int64, i32, i32, i32, ctypes.c_int64, ctypes.POINTER(_JpegScore)]
    return PixelCore(path, fn, score_jpeg)


def from_environment() -> PixelCore | None:
    path = os.environ.get(PIXEL_CORE_ENV, "").strip()
    return load(path) if path else None
