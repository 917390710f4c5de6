#!/usr/bin/env python3
"""Gleanfold scoring worker: pixel statistics only (numpy and Pillow).

Protocol: one JSON object per line. stdin carries requests {"id", "path"};
stdout carries the ready line {"id": "__ready__", "provenance": {...}} and
then exactly one result line per request, in any order. Everything else
(progress, warnings, tracebacks) goes to stderr. The worker exits when stdin
ends, after answering what it already read.

No neural model can be loaded here, so the fields that need one
(aesthetic, clip, regions, materials, domain, rating, style, ...) stay
absent. What is computed is honest arithmetic on the pixels of the image as
it is shown: any Pillow mode brought to 8-bit RGB by its real range (16-bit
samples scaled, transparency laid over white), turned by its EXIF
orientation, and resampled to fit ANALYSIS_BOX (a JPEG is decoded at reduced
scale, other formats reduced right after decoding). Every number is measured
on that one analysis scale, no finer than the thumbnails a run scores, so the
same picture gets the same numbers whether it arrives as a 200 x 150
thumbnail or as a 4000 x 3000 original.

Only the web formats the download check accepts are opened (WEB_FORMATS):
whatever a file's name says, nothing else is ever handed to a Pillow plugin.
An image of more than MAX_DECODE_PIXELS decoded pixels, or a JPEG whose
decoder would hold more than DECODE_BUDGET bytes (a progressive or
multi-scan JPEG keeps every DCT coefficient of the full image), is refused
with "image too large: {w}x{h}"; a JPEG of more than MAX_JPEG_SCANS scans,
or one whose marker structure is broken or cut short, gets a per-image
error before it is decoded.

  phash               64-bit DCT perceptual hash (32x32 grey, 8x8 low band,
                      bits above the median), 16 hex digits; absent when the
                      band's spread is below PHASH_MIN_DETAIL (flat colours,
                      bare gradients), whose bits would be rounding noise
  chroma_mean         mean CIELAB chroma sqrt(a*^2 + b*^2)
  grey_frac           share of pixels with chroma below GREY_CHROMA
  monochrome_conf     grey_frac + (1 - grey_frac) * hue concentration of the
                      coloured pixels (1 = one hue only, as in sepia)
  glcm_contrast       grey-level co-occurrence contrast, 16 levels, offsets
  glcm_homogeneity    (0,1) and (1,0), symmetric and normalised
  stone_tone_delta_e  mean CIE76 distance of each pixel to the nearest colour
                      of STONE_PALETTE (smaller = more stone-toned)
  components          sharpness (variance of the Laplacian, 0-255 grey),
                      colourfulness (Hasler-Suesstrunk M), entropy (bits of
                      the grey histogram), edge_density (share of pixels with
                      a Sobel magnitude above EDGE_THRESHOLD), brightness
                      (mean L*/100), contrast (std L*/100), size (megapixels
                      of the original)
  vuzaviz_heuristic   UNCALIBRATED stone-likeness in [0, 1]:
                      (0.4 * greyness + 0.4 * stone tone + 0.2 * texture)
                      * detail, with greyness = 1 - chroma_mean/30, stone
                      tone = 1 - delta_e/40, texture = 4 * edge_density and
                      detail = edge_density / DETAIL_FULL_EDGES (each clamped
                      to [0, 1]): an image without detail (a flat colour, an
                      "image not available" placeholder) scores low; also
                      sent as vuzaviz_score, the worker's overall score
  class.color_mode    "grayscale" (95% of the pixels nearly neutral),
                      "monochrome" (one hue in several tones at the chroma of
                      a toning, as sepia or cyanotype) or "color" (anything
                      else, one flat or vivid colour included)

A detector trained on the Train page (train_clip_probe.py: a logistic
regression over these numbers) is loaded from VUZAVIZ_PROBE when that names
one; then each result also carries

  vuzaviz_probe       the detector's probability
  vuzaviz_score       w * probe + (1 - w) * heuristic, w the file's blend
                      weight (DEFAULT_PROBE_WEIGHT when it has none)

and the ready payload names the file's SHA-256 and w, which the server puts
into the model version, and its cross-validated AUC (probe_cv_auc). A file
that cannot be used is logged and ignored (Probe is the rule, shared with
the training steps).

SCORER_ID names this computation: SCORER_VERSION plus the numpy and Pillow
major.minor versions. Change SCORER_VERSION whenever any number above would
change: the server keys its score cache by the id.
"""

import ctypes
import hashlib
import json
import math
import mmap
import os
import re
import sys
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

# The version of the scoring code below: bump it with any change that moves a
# number. SCORER_ID adds the numpy and Pillow versions, whose arithmetic and
# decoders the numbers also depend on.
SCORER_VERSION = "pixel-v3"

# The inputs of a trained detector, in its column order (see feature_row).
PROBE_SCALARS = ["chroma_mean", "grey_frac", "monochrome_conf", "glcm_contrast", "glcm_homogeneity",
                 "stone_tone_delta_e", "vuzaviz_heuristic"]
PROBE_COMPONENTS = ["brightness", "colourfulness", "contrast", "edge_density", "entropy", "sharpness"]
DEFAULT_PROBE_WEIGHT = 0.85

# Every image is measured fitted into this box (width, height), never rotated
# with the image: a thumbnail fitted into the same box is already there, and
# a larger copy of the same picture is brought to the same pixels.
ANALYSIS_BOX = (200, 150)
GREY_CHROMA = 8.0
EDGE_THRESHOLD = 40.0
GLCM_LEVELS = 16
# Detail (sharpness, edges, texture) is measured on the analysis image
# reduced by this factor.
DETAIL_REDUCE = 2
# Share of edge pixels from which an image counts as fully detailed.
DETAIL_FULL_EDGES = 0.08
# A monochrome image is one hue in several tones at the chroma of a toning
# (sepia, cyanotype, selenium); one flat colour, or a vivid hue, is colour.
MONO_MAX_CHROMA = 45.0
MONO_MIN_TONE = 4.0
# Spread (median absolute deviation, grey levels) of the hash's DCT band
# below which its bits would be decided by rounding noise: below it even a
# re-encode moves a hash by 10 or more bits.
PHASH_MIN_DETAIL = 2.0
# Decoding: at most this many pixels are ever held decoded (a JPEG counts at
# its draft size), at most this many source pixels are read, and the threads
# together hold at most DECODE_BUDGET bytes of full-size images.
MAX_DECODE_PIXELS = 64_000_000
MAX_SOURCE_PIXELS = 1_000_000_000
DECODE_BUDGET = 640 << 20
BYTES_PER_DECODED_PIXEL = 10  # widest decoded mode (4) + one conversion (4) + reduction
# libjpeg decodes a progressive or multi-scan JPEG into a buffer of every
# DCT coefficient of the full-size image (64 two-byte values per 8x8 block
# of each component), whatever scale it is asked to output.
BYTES_PER_COEFFICIENT_BLOCK = 128
# A camera's progressive JPEG has about ten scans; each scan is a pass of the
# decoder over the whole image, so thousands of empty ones hold a thread.
MAX_JPEG_SCANS = 100
# What the download check lets into the cache; training folders are read by
# extension, so the same list guards them.
WEB_FORMATS = ("PNG", "JPEG", "GIF", "WEBP", "BMP")
# Typical building stones in CIELAB (D65): granite grey, slate, basalt,
# limestone, sandstone, marble, weathered bronze-grey.
STONE_PALETTE = (
    (55.0, 0.0, 2.0),
    (38.0, -1.0, -3.0),
    (25.0, 0.0, 0.0),
    (75.0, 2.0, 12.0),
    (62.0, 9.0, 24.0),
    (88.0, 0.0, 3.0),
    (48.0, 3.0, 8.0),
)


def log(message):
    print(message, file=sys.stderr, flush=True)


try:
    import numpy as np
    from PIL import Image, ImageFile
except Exception as exc:  # the server quotes the last stderr line
    log(f"cannot import numpy/Pillow: {exc!r}")
    sys.exit(1)


def _major_minor(version):
    return ".".join(str(version).split(".")[:2])


PILLOW_VERSION = getattr(Image, "__version__", "?")
SCORER_ID = f"{SCORER_VERSION}/numpy-{_major_minor(np.__version__)}/pillow-{_major_minor(PILLOW_VERSION)}"

ImageFile.LOAD_TRUNCATED_IMAGES = False
# Sizes are checked by prepare, with the worker's own message; Pillow's own
# check stays as a backstop (it refuses at twice this) and its warning below
# the refusal says nothing prepare does not.
Image.MAX_IMAGE_PIXELS = MAX_SOURCE_PIXELS
warnings.filterwarnings("ignore", category=Image.DecompressionBombWarning)


def _return_big_buffers_to_the_system():
    """Full-size decodes are allocated and freed whole; with glibc's sliding
    mmap threshold they would stay in the heap, and each thread's arena would
    keep its own, so resident memory would grow with the thread count."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-3, 8 << 20)  # M_MMAP_THRESHOLD, above any analysis-sized array
        libc.mallopt(-1, 32 << 20)  # M_TRIM_THRESHOLD: keep those arrays' pages between images
    except (OSError, AttributeError):
        pass


class ImageTooLarge(Exception):
    pass


class BadImage(Exception):
    """A file that cannot be scored as it is; the text is the per-image error."""


def open_image(path):
    """The image at `path`, opened only as one of the web formats. Pillow
    picks a plugin by the file's first bytes, not by its name, so without the
    list a PostScript file called .jpg would start Ghostscript and an icon
    would decode its embedded PNG before any size check."""
    try:
        return Image.open(path, formats=WEB_FORMATS)
    except Image.DecompressionBombError:
        raise ImageTooLarge(f"image too large: over {2 * Image.MAX_IMAGE_PIXELS} pixels") from None
    except Image.UnidentifiedImageError:
        raise BadImage("not an image in a web format (PNG, JPEG, GIF, WebP, BMP)") from None


# A marker inside entropy-coded data: 0xFF followed by anything but a stuffed
# zero, a restart marker or another fill byte.
_ENTROPY_MARKER = re.compile(rb"\xff[\x01-\xcf\xd8-\xfe]")
_SOF = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
_PROGRESSIVE_SOF = frozenset((0xC2, 0xC6, 0xCA, 0xCE))
# Markers that may follow a scan: another scan and the tables between
# progressive scans (DHT, DAC, DQT, DNL, DRI), comments, application data and
# the end of the image.
_AFTER_SCAN = frozenset((0xC4, 0xCC, 0xDA, 0xDB, 0xDC, 0xDD, 0xD9, 0xFE)) | frozenset(range(0xE0, 0xF0))


def jpeg_layout(data):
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


def jpeg_check(path):
    """jpeg_layout of the file at `path`, read without copying it."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            raise BadImage("corrupt JPEG data: empty file")
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return jpeg_layout(data)


class DecodeBudget:
    """Bytes of full-size images the threads may hold at once; one image larger
    than the whole budget waits until it has the budget to itself."""

    def __init__(self, total):
        self._total = total
        self._free = total
        self._cond = threading.Condition()

    def reserve(self, size):
        size = min(size, self._total)
        with self._cond:
            while self._free < size:
                self._cond.wait()
            self._free -= size
        return size

    def release(self, size):
        with self._cond:
            self._free += size
            self._cond.notify_all()


BUDGET = DecodeBudget(DECODE_BUDGET)

_ORIENT = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}


def _orientation(img):
    try:
        return int(img.getexif().get(0x0112, 1))
    except Exception:  # unreadable EXIF leaves the pixels as stored
        return 1


def _has_transparency(img):
    if "transparency" in img.info:
        return True
    return img.mode == "P" and img.palette is not None and img.palette.mode == "RGBA"


def _resizable(img):
    """The loaded image in a mode Pillow can average, keeping its full range."""
    mode = img.mode
    if mode == "1":
        return img.convert("L")
    if mode in ("P", "PA") or (mode in ("L", "RGB") and "transparency" in img.info):
        return img.convert("RGBA" if mode == "PA" or _has_transparency(img) else "RGB")
    if mode in ("I;16", "I;16L", "I;16B"):
        return img.convert("I")
    if mode.startswith("I;") or mode.startswith("F;"):  # rarer raw layouts, by value
        return Image.fromarray(np.asarray(img).astype(np.float32), "F")
    if mode == "La":
        return img.convert("LA")
    if mode == "RGBa":
        return img.convert("RGBA")
    if mode == "HSV":  # hue is circular: average it as RGB
        return img.convert("RGB")
    return img


def _stretch(arr, lo, hi):
    """Samples of no known range, spread over 0..255 (a constant image stays black or white)."""
    if hi <= lo:
        return np.full(arr.shape, 0.0 if hi <= 0 else 255.0)
    return (arr - lo) * (255.0 / (hi - lo))


def _rgb8(img):
    """A reduced image of any mode as 8-bit RGB, each mode by its real range;
    transparency is laid over white."""
    mode = img.mode
    if mode == "RGB":
        return img
    if mode == "L":
        return img.convert("RGB")
    if mode in ("LA", "RGBA"):
        arr = np.asarray(img, dtype=np.float64)
        alpha = arr[..., -1:] / 255.0
        colour = arr[..., :-1]
        out = colour * alpha + 255.0 * (1.0 - alpha)
        if out.shape[-1] == 1:
            out = np.repeat(out, 3, axis=-1)
        return Image.fromarray(np.clip(np.rint(out), 0, 255).astype(np.uint8), "RGB")
    if mode in ("I", "F"):
        arr = np.asarray(img, dtype=np.float64)
        finite_arr = arr[np.isfinite(arr)]
        lo = float(finite_arr.min()) if finite_arr.size else 0.0
        hi = float(finite_arr.max()) if finite_arr.size else 0.0
        if mode == "I" and lo >= 0 and hi <= 65535:
            grey = arr / 257.0  # 16-bit samples (PNG, PGM, TIFF)
        elif mode == "F" and lo >= 0 and hi <= 1:
            grey = arr * 255.0  # float samples in [0, 1]
        elif mode == "F" and lo >= 0 and hi <= 255:
            grey = arr
        else:
            grey = _stretch(arr, lo, hi)
        grey = np.clip(np.rint(np.nan_to_num(grey, nan=0.0)), 0, 255).astype(np.uint8)
        return Image.fromarray(np.repeat(grey[..., None], 3, axis=-1), "RGB")
    return img.convert("RGB")  # CMYK, YCbCr and LAB included


def _draft(img):
    """Lets a JPEG decode at 1/2, 1/4 or 1/8 scale, still at least as large as
    the analysis box in both directions."""
    if getattr(img, "format", None) not in ("JPEG", "MPO"):  # MPO: a camera's JPEG with a preview
        return
    try:
        img.draft(img.mode if img.mode in ("RGB", "L") else None, ANALYSIS_BOX)
    except Exception:  # a reader without a draft mode decodes at full size
        pass


def analysis_size(width, height):
    """Width and height of an image of this size fitted into ANALYSIS_BOX."""
    scale = min(ANALYSIS_BOX[0] / width, ANALYSIS_BOX[1] / height)
    return max(1, round(width * scale)), max(1, round(height * scale))


def _fitted(img, shown_turned):
    """A new image fitted into the analysis box as it will be shown (the box
    turned with a stored image that is shown turned), never a full-size copy."""
    w, h = img.size
    if shown_turned:
        th, tw = analysis_size(h, w)
    else:
        tw, th = analysis_size(w, h)
    if (tw, th) == (w, h):
        return img
    gap = 2.0 if tw < w else None
    return img.resize((tw, th), Image.Resampling.LANCZOS, reducing_gap=gap)


def prepare(img, coefficient_bytes=0):
    """An opened image as (8-bit RGB fitted into ANALYSIS_BOX, displayed the
    right way up; the original width and height). An image not yet loaded is
    decoded here and closed once fitted, so that its full-size pixels are gone
    before its share of the budget is. `coefficient_bytes` is what the JPEG
    decoder holds beside the decoded pixels (jpeg_layout)."""
    width, height = img.size
    if width * height > MAX_SOURCE_PIXELS:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    loaded = getattr(img, "im", None) is not None
    if not loaded:
        _draft(img)
    dw, dh = img.size
    cost = dw * dh * BYTES_PER_DECODED_PIXEL + coefficient_bytes
    if dw * dh > MAX_DECODE_PIXELS or cost > DECODE_BUDGET:
        raise ImageTooLarge(f"image too large: {width}x{height}")
    held = BUDGET.reserve(cost)
    try:
        img.load()
        orientation = _orientation(img)
        work = _fitted(_resizable(img), orientation in (5, 6, 7, 8))
        if not loaded:
            if work is img:
                work = img.copy()  # already small
            img.close()
    finally:
        BUDGET.release(held)
    work = _rgb8(work)
    if orientation in _ORIENT:
        work = work.transpose(_ORIENT[orientation])
    return work, (width, height)


_DCT32 = None
_SRGB_LINEAR = None


def _dct_matrix(n):
    k = np.arange(n).reshape(-1, 1)
    i = np.arange(n).reshape(1, -1)
    m = np.cos(np.pi * (2 * i + 1) * k / (2 * n)) * math.sqrt(2.0 / n)
    m[0, :] /= math.sqrt(2.0)
    return m


def phash(grey_img):
    """16 hex digits, bit 63 the first low-band coefficient; None when the
    image has too little detail for its bits to mean anything."""
    global _DCT32
    if _DCT32 is None:
        _DCT32 = _dct_matrix(32)
    small = np.asarray(grey_img.resize((32, 32), Image.Resampling.LANCZOS), dtype=np.float64)
    dct = _DCT32 @ small @ _DCT32.T
    low = dct[:8, :8].flatten()
    median = np.median(low)
    if np.median(np.abs(low - median)) < PHASH_MIN_DETAIL:
        return None
    value = 0
    for b in low > median:
        value = (value << 1) | int(b)
    return f"{value:016x}"


def _srgb_linear():
    global _SRGB_LINEAR
    if _SRGB_LINEAR is None:
        v = np.arange(256) / 255.0
        _SRGB_LINEAR = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4).astype(np.float32)
    return _SRGB_LINEAR


# sRGB (linear) to XYZ, each row already divided by the D65 white.
_XYZ = tuple(tuple(np.float32(c / white) for c in row) for row, white in (
    ((0.4124564, 0.3575761, 0.1804375), 0.95047),
    ((0.2126729, 0.7151522, 0.0721750), 1.0),
    ((0.0193339, 0.1191920, 0.9503041), 1.08883),
))


def srgb_to_lab(r8, g8, b8):
    """Three uint8 planes -> L*, a*, b* float32 planes (D65). Planes rather than
    pixels, and float32: the arithmetic is memory-bound and runs on 4 threads."""
    lut = _srgb_linear()
    r, g, b = lut.take(r8), lut.take(g8), lut.take(b8)
    eps = np.float32(216 / 24389)
    slope = np.float32(24389 / 27 / 116)
    offset = np.float32(16 / 116)

    def f(row):
        t = row[0] * r
        t += row[1] * g
        t += row[2] * b
        return np.where(t > eps, np.cbrt(t), slope * t + offset)

    fx, fy, fz = (f(row) for row in _XYZ)
    L = np.float32(116) * fy
    L -= np.float32(16)
    fx -= fy
    fx *= np.float32(500)
    fy -= fz
    fy *= np.float32(200)
    return L, fx, fy


def glcm_stats(grey):
    """Contrast and homogeneity of the symmetric, normalised co-occurrence matrix."""
    q = np.minimum((grey.astype(np.int32) * GLCM_LEVELS) // 256, GLCM_LEVELS - 1)
    pairs = []
    if q.shape[1] > 1:
        pairs.append((q[:, :-1], q[:, 1:]))
    if q.shape[0] > 1:
        pairs.append((q[:-1, :], q[1:, :]))
    if not pairs:
        return 0.0, 1.0
    counts = np.zeros(GLCM_LEVELS * GLCM_LEVELS, dtype=np.float64)
    for a, b in pairs:
        counts += np.bincount((a * GLCM_LEVELS + b).ravel(), minlength=GLCM_LEVELS * GLCM_LEVELS)
        counts += np.bincount((b * GLCM_LEVELS + a).ravel(), minlength=GLCM_LEVELS * GLCM_LEVELS)
    p = counts.reshape(GLCM_LEVELS, GLCM_LEVELS)
    p /= p.sum()
    i, j = np.indices(p.shape)
    contrast = float((p * (i - j) ** 2).sum())
    homogeneity = float((p / (1.0 + np.abs(i - j))).sum())
    return contrast, homogeneity


def clamp01(v):
    return max(0.0, min(1.0, v))


def finite(v):
    v = float(v)
    return v if math.isfinite(v) else None


def stone_distance(L, a, b):
    """Mean CIE76 distance of the pixels to their nearest palette colour."""
    nearest = None
    for colour in STONE_PALETTE:
        pl, pa, pb = (np.float32(c) for c in colour)
        d = np.square(L - pl)
        d += np.square(a - pa)
        d += np.square(b - pb)
        nearest = d if nearest is None else np.minimum(nearest, d, out=nearest)
    return float(np.sqrt(nearest, out=nearest).mean(dtype=np.float64))


def color_mode_of(chroma, grey_mask, concentration, lightness):
    """"grayscale", "monochrome" (one hue, toned) or "color"."""
    if (chroma < GREY_CHROMA / 2).mean() >= 0.95:
        return "grayscale"
    grey_frac = float(grey_mask.mean())
    if grey_frac + (1.0 - grey_frac) * concentration < 0.9:
        return "color"
    coloured = ~grey_mask
    vivid = coloured.any() and float(np.mean(chroma, where=coloured, dtype=np.float64)) > MONO_MAX_CHROMA
    if vivid or float(lightness.std(dtype=np.float64)) < MONO_MIN_TONE:
        return "color"
    return "monochrome"


def score_image(img, coefficient_bytes=0):
    """Scores of one opened Pillow image (the pure function behind a request);
    see prepare for what happens to the image."""
    work, (width, height) = prepare(img, coefficient_bytes)
    r8, g8, b8 = (np.asarray(band) for band in work.split())
    L, a, b = srgb_to_lab(r8, g8, b8)
    chroma = np.hypot(a, b)
    chroma_mean = float(chroma.mean(dtype=np.float64))
    grey_mask = chroma < GREY_CHROMA
    grey_frac = float(grey_mask.mean())

    coloured = ~grey_mask
    if coloured.any():
        # sum(chroma * (cos, sin)(hue)) is the sum of (a, b) itself
        weight = float(np.sum(chroma, where=coloured, dtype=np.float64))
        concentration = math.hypot(float(np.sum(a, where=coloured, dtype=np.float64)),
                                   float(np.sum(b, where=coloured, dtype=np.float64))) / weight
    else:
        concentration = 1.0
    monochrome_conf = grey_frac + (1.0 - grey_frac) * concentration
    color_mode = color_mode_of(chroma, grey_mask, concentration, L)

    stone_delta_e = stone_distance(L, a, b)

    grey_img = work.convert("L")
    grey8 = np.asarray(grey_img)
    # Detail is measured an octave below the analysis box: its top octave is
    # where resamplers and JPEG blocks differ most from one copy to another.
    detail_img = grey_img.reduce(DETAIL_REDUCE) if min(grey_img.size) >= 3 * DETAIL_REDUCE else grey_img
    detail8 = np.asarray(detail_img)
    contrast_glcm, homogeneity = glcm_stats(detail8)

    if detail8.shape[0] >= 3 and detail8.shape[1] >= 3:
        grey = detail8.astype(np.int32)  # exact integer stencils
        lap = grey[:-2, 1:-1] + grey[2:, 1:-1] + grey[1:-1, :-2] + grey[1:-1, 2:] - 4 * grey[1:-1, 1:-1]
        sharpness = float(lap.var(dtype=np.float64))
        gx = (grey[:-2, 2:] + 2 * grey[1:-1, 2:] + grey[2:, 2:]) - (grey[:-2, :-2] + 2 * grey[1:-1, :-2] + grey[2:, :-2])
        gy = (grey[2:, :-2] + 2 * grey[2:, 1:-1] + grey[2:, 2:]) - (grey[:-2, :-2] + 2 * grey[:-2, 1:-1] + grey[:-2, 2:])
        gx *= gx
        gy *= gy
        gx += gy
        edge_density = float((gx > EDGE_THRESHOLD * EDGE_THRESHOLD).mean())
    else:
        sharpness = 0.0
        edge_density = 0.0

    r, g, bl = (c.astype(np.float32) for c in (r8, g8, b8))
    rg = r - g
    yb = np.float32(0.5) * (r + g) - bl
    colourfulness = float(math.hypot(rg.std(dtype=np.float64), yb.std(dtype=np.float64)) +
                          0.3 * math.hypot(rg.mean(dtype=np.float64), yb.mean(dtype=np.float64)))

    hist = np.bincount(grey8.ravel(), minlength=256).astype(np.float64)
    prob = hist[hist > 0] / hist.sum()
    entropy = max(0.0, float(-(prob * np.log2(prob)).sum()))

    greyness = clamp01(1.0 - chroma_mean / 30.0)
    stone_tone = clamp01(1.0 - stone_delta_e / 40.0)
    texture = clamp01(4.0 * edge_density)
    detail = clamp01(edge_density / DETAIL_FULL_EDGES)
    heuristic = (0.4 * greyness + 0.4 * stone_tone + 0.2 * texture) * detail

    components = {
        "brightness": float(L.mean(dtype=np.float64)) / 100.0,
        "colourfulness": colourfulness,
        "contrast": float(L.std(dtype=np.float64)) / 100.0,
        "edge_density": edge_density,
        "entropy": entropy,
        "sharpness": sharpness,
        "size": width * height / 1e6,
    }
    scores = {
        "vuzaviz_score": heuristic,
        "vuzaviz_heuristic": heuristic,
        "monochrome_conf": monochrome_conf,
        "chroma_mean": chroma_mean,
        "grey_frac": grey_frac,
        "stone_tone_delta_e": stone_delta_e,
        "glcm_contrast": contrast_glcm,
        "glcm_homogeneity": homogeneity,
        "components": {k: v for k, v in ((k, finite(v)) for k, v in components.items()) if v is not None},
    }
    scores = {k: (v if isinstance(v, dict) else finite(v)) for k, v in scores.items()}
    scores = {k: v for k, v in scores.items() if v is not None}
    result = {"scores": scores, "class": {"color_mode": color_mode}}
    h = phash(grey_img)
    if h is not None:
        result["phash"] = h
    return result


def feature_row(scores):
    """A detector's input row from one image's scores; None when one is missing."""
    comps = scores.get("components", {})
    row = [scores.get(k) for k in PROBE_SCALARS] + [comps.get(k) for k in PROBE_COMPONENTS]
    if any(v is None for v in row):
        return None
    row[-1] = float(np.log1p(row[-1]))  # sharpness spans orders of magnitude
    return row


class Probe:
    """A detector file written by train_clip_probe.py for this scorer. Its
    constructor is the rule by which a file is used or refused (ValueError,
    with the reason); the training steps that measure a detector apply the
    same rule, so they never report on one the worker would ignore."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        try:
            p = json.loads(data.decode("utf-8"))
        except UnicodeDecodeError:
            raise ValueError("not UTF-8 text") from None
        if not isinstance(p, dict) or p.get("kind") != "pixel_probe":
            raise ValueError("not a detector written by train_clip_probe.py")
        if p.get("clip_id") != SCORER_ID or p.get("features") != PROBE_SCALARS + PROBE_COMPONENTS:
            raise ValueError(f"trained on other numbers than those of {SCORER_ID}")
        width = len(PROBE_SCALARS) + len(PROBE_COMPONENTS)
        arrays = [np.asarray(p[k], dtype=np.float64) for k in ("mean", "scale", "coef")]
        self.intercept = float(p["intercept"])
        if any(a.shape != (width,) or not np.isfinite(a).all() for a in arrays) or not math.isfinite(self.intercept):
            raise ValueError("malformed coefficients")
        self.mean, self.scale, self.coef = arrays
        if (self.scale == 0).any():
            raise ValueError("malformed coefficients")
        blend = p.get("blend")
        w = blend.get("probe") if isinstance(blend, dict) else None
        ok = isinstance(w, (int, float)) and not isinstance(w, bool) and 0.0 <= w <= 1.0
        self.weight = float(w) if ok else DEFAULT_PROBE_WEIGHT
        cv_auc = p.get("cv_auc")
        ok = isinstance(cv_auc, (int, float)) and not isinstance(cv_auc, bool) and math.isfinite(cv_auc)
        self.cv_auc = float(cv_auc) if ok else None
        self.sha256 = hashlib.sha256(data).hexdigest()
        self.data = p

    def probability(self, row):
        """The detector's probability for one feature_row."""
        z = float((np.asarray(row, dtype=np.float64) - self.mean) / self.scale @ self.coef + self.intercept)
        return 1.0 / (1.0 + math.exp(-min(30.0, max(-30.0, z))))

    def apply(self, scores):
        row = feature_row(scores)
        if row is None:
            return
        prob = self.probability(row)
        scores["vuzaviz_probe"] = prob
        scores["vuzaviz_score"] = self.weight * prob + (1.0 - self.weight) * scores["vuzaviz_heuristic"]


def load_probe(path):
    """The detector VUZAVIZ_PROBE names, or None with the reason on stderr."""
    if not path:
        return None
    try:
        probe = Probe(path)
    except OSError as exc:
        log(f"detection model {path!r} ignored: {exc.strerror or exc}")
        return None
    except (ValueError, KeyError, TypeError) as exc:
        log(f"detection model {path!r} ignored: {exc}")
        return None
    log(f"detection model {path!r} loaded (blend weight {probe.weight:g})")
    return probe


def score_file(path, probe=None):
    """The scoring of one request, by file path."""
    img = open_image(path)
    try:
        coefficient_bytes = 0
        if img.format in ("JPEG", "MPO"):
            width, height, coefficient_bytes = jpeg_check(path)
            if (width, height) != img.size:
                raise BadImage("corrupt JPEG data: frame header does not match the image")
        result = score_image(img, coefficient_bytes)
    finally:
        img.close()  # a second close (prepare closes what it decoded) is harmless
    if probe is not None:
        probe.apply(result["scores"])
    return result


class Replies:
    """Writes whole lines to stdout, one at a time."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def send(self, obj):
        line = json.dumps(obj, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
        with self._lock:
            self._stream.write(line + "\n")
            self._stream.flush()


def answer(replies, request_id, path, probe=None):
    try:
        result = score_file(path, probe)
        result["id"] = request_id
    except (ImageTooLarge, BadImage) as exc:
        result = {"id": request_id, "error": str(exc)}
    except Exception as exc:
        result = {"id": request_id, "error": f"{type(exc).__name__}: {exc}"}
    try:
        replies.send(result)
    except ValueError as exc:  # a non-finite number slipped through
        replies.send({"id": request_id, "error": f"unserialisable result: {exc}"})


def ready_payload(probe=None):
    payload = {
        "scores": True,
        "clip_id": SCORER_ID,
        "scorer": "pixel statistics (numpy, Pillow); vuzaviz_heuristic is uncalibrated",
        "numpy": np.__version__,
        "pillow": PILLOW_VERSION,
    }
    if probe is not None:
        payload["probe_sha256"] = probe.sha256
        payload["blend"] = {"probe": probe.weight}
        payload["probe_cv_auc"] = probe.cv_auc
    return payload


def main():
    stdout = open(sys.stdout.fileno(), "w", encoding="utf-8", buffering=1, closefd=False)
    replies = Replies(stdout)
    _return_big_buffers_to_the_system()
    probe = load_probe(os.environ.get("VUZAVIZ_PROBE", "").strip())
    threads = max(1, min(4, os.cpu_count() or 1))
    log(f"pixel scorer {SCORER_ID} ready with {threads} threads")
    replies.send({"id": "__ready__", "provenance": ready_payload(probe)})
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for raw in sys.stdin.buffer:
            text = raw.decode("utf-8", errors="replace").strip()
            if not text:
                continue
            request = None
            try:
                request = json.loads(text)
                request_id = request["id"]
                path = request["path"]
                if not isinstance(request_id, str) or not isinstance(path, str):
                    raise TypeError("id and path must be strings")
            except Exception as exc:
                log(f"unreadable request line ({exc}): {text[:200]!r}")
                if isinstance(request, dict) and isinstance(request.get("id"), str):
                    replies.send({"id": request["id"], "error": f"bad request: {exc}"})
                continue
            pool.submit(answer, replies, request_id, path, probe)
    log("stdin closed; exiting")


if __name__ == "__main__":
    main()
