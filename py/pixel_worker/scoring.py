"""The pixel statistics of one image and the uncalibrated heuristic.

No neural model can be loaded here, so the fields that need one
(aesthetic, clip, regions, materials, domain, rating, style, ...) stay
absent. Every number is measured on the one analysis scale of
decode.prepare, no finer than the thumbnails a run scores, so the same
picture gets the same numbers whether it arrives as a 200 x 150 thumbnail or
as a 4000 x 3000 original.

  phash               64-bit DCT perceptual hash (8x8 low band of the detail
                      plane's DCT, scaled to a 32x32 image's, bits above the
                      median), 16 hex digits; absent when the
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

SCORER_ID names this computation: SCORER_VERSION plus the numpy and Pillow
major.minor versions. Change SCORER_VERSION whenever any number above would
change: the server keys its score cache by the id.
"""

import math
from dataclasses import dataclass

import numpy as np
from PIL import Image

from . import native
from .budget import BUDGET, BYTES_PER_DECODED_PIXEL
from .decode import ANALYSIS_BOX, prepare

# The version of the scoring code below: bump it with any change that moves a
# number. SCORER_ID adds the numpy and Pillow versions, whose arithmetic and
# decoders the numbers also depend on.
# v5: a JPEG decodes at the smallest reduced scale that still covers its fit
# (not the whole box), the fit averages pixels (a box filter, not Lanczos)
# and the hash band comes from the detail plane's own DCT: a third of the
# CPU per thumbnail, with sharpness moved by up to a quarter and the GLCM
# contrast by up to 0.09 on the same images, everything else by about 2 %.
# The native pixel core and numpy give the same numbers to float32 rounding:
# one scorer, whichever measures.
SCORER_VERSION = "pixel-v5"


def _major_minor(version: str) -> str:
    return ".".join(str(version).split(".")[:2])


PILLOW_VERSION = getattr(Image, "__version__", "?")
SCORER_ID = f"{SCORER_VERSION}/numpy-{_major_minor(np.__version__)}/pillow-{_major_minor(PILLOW_VERSION)}"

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


_SRGB_LINEAR = None
_DCT_ROWS: dict[int, np.ndarray] = {}
# The hash's low band is 8 x 8 DCT coefficients; the analysis image is its input.
PHASH_BAND = 8
# Its coefficients are scaled to those of a 32 x 32 image of the same picture,
# the scale PHASH_MIN_DETAIL was chosen on.
PHASH_SCALE = 32


def _dct_rows(n: int) -> np.ndarray:
    """The first PHASH_BAND rows of the orthonormal DCT-II of size n (n >= PHASH_BAND)."""
    rows = _DCT_ROWS.get(n)
    if rows is None:
        k = np.arange(PHASH_BAND).reshape(-1, 1)
        i = np.arange(n).reshape(1, -1)
        rows = np.cos(np.pi * (2 * i + 1) * k / (2 * n)) * math.sqrt(2.0 / n)
        rows[0, :] /= math.sqrt(2.0)
        _DCT_ROWS[n] = rows  # at most one per side length of the analysis box
    return rows


def phash(grey8: np.ndarray) -> str | None:
    """16 hex digits, bit 63 the first low-band coefficient; None when the
    image has too little detail for its bits to mean anything. The band is
    taken from the analysis image's detail plane itself: the low band of its
    own DCT is what a 32 x 32 copy would give, without another resampling
    (Planes stretches a sliver first: the plane is at least 8 x 8)."""
    h, w = grey8.shape
    # einsum: numpy's matmul goes through the system's reference BLAS here
    low = np.einsum("ki,ij->kj", _dct_rows(h), grey8.astype(np.float64)) @ _dct_rows(w).T
    low = low.ravel() * (PHASH_SCALE / math.sqrt(h * w))
    median = _median64(low)
    if _median64(np.abs(low - median)) < PHASH_MIN_DETAIL:
        return None
    return np.packbits(low > median).tobytes().hex()


def _median64(v: np.ndarray) -> float:
    # np.median's checks cost more than sorting the band's 64 numbers
    s = np.sort(v)
    return 0.5 * float(s[31] + s[32])


def _srgb_linear():
    global _SRGB_LINEAR
    if _SRGB_LINEAR is None:
        v = np.arange(256) / 255.0
        _SRGB_LINEAR = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4).astype(np.float32)
    return _SRGB_LINEAR


# sRGB (linear) to XYZ, each row already divided by the D65 white.
_XYZ = np.array([[c / white for c in row] for row, white in (
    ((0.4124564, 0.3575761, 0.1804375), 0.95047),
    ((0.2126729, 0.7151522, 0.0721750), 1.0),
    ((0.0193339, 0.1191920, 0.9503041), 1.08883),
)], dtype=np.float32)
# (fx, fy, fz) to (L* + 16, a*, b*).
_LAB = np.array([[0, 116, 0], [500, -500, 0], [0, 200, -200]], dtype=np.float32)
_LAB_EPS = np.float32(216 / 24389)
_LAB_SLOPE = np.float32(24389 / 27 / 116)
_LAB_OFFSET = np.float32(16 / 116)

# The planes are mixed with einsum: numpy's matmul goes through the system's
# reference BLAS here, several times slower. Few, whole-plane steps also
# matter for the threads: each numpy call hands the interpreter lock over
# and back, and on a busy machine every handover waits for a wake-up.


def lab_planes(rgb: np.ndarray) -> np.ndarray:
    """The uint8 planes R, G, B (rows of one array) -> a float32 array whose
    rows are the planes L*, a*, b* (D65) and a fourth one left for the caller."""
    # "clip": every uint8 is in the table, and take's bounds check costs as much as the lookup
    xyz = np.einsum("ij,jn->in", _XYZ, _srgb_linear().take(rgb, mode="clip"))
    f = np.cbrt(xyz)
    if xyz.min() <= _LAB_EPS:  # the linear toe: only the darkest pixels
        dark = xyz <= _LAB_EPS
        f[dark] = _LAB_SLOPE * xyz[dark] + _LAB_OFFSET
    out = np.empty((4, rgb.shape[1]), dtype=np.float32)
    np.einsum("ij,jn->in", _LAB, f, out=out[:3])
    out[0] -= np.float32(16)
    return out


# The GLCM's cells as flat indices i * GLCM_LEVELS + j, weighted for the two statistics.
_GLCM_I, _GLCM_J = (a.ravel() for a in np.indices((GLCM_LEVELS, GLCM_LEVELS)))
_GLCM_CONTRAST = ((_GLCM_I - _GLCM_J) ** 2).astype(np.float64)
_GLCM_HOMOGENEITY = 1.0 / (1.0 + np.abs(_GLCM_I - _GLCM_J))
_GLCM_SHIFT = 8 - int(math.log2(GLCM_LEVELS))


def glcm_stats(grey: np.ndarray) -> tuple[float, float]:
    """Contrast and homogeneity of the symmetric, normalised co-occurrence
    matrix of a uint8 plane. Both weights are symmetric in (i, j), so the
    counts of the ordered pairs give the same sums as the symmetric matrix."""
    q = grey >> _GLCM_SHIFT
    counts = np.zeros(GLCM_LEVELS * GLCM_LEVELS, dtype=np.int64)
    if q.shape[1] > 1:
        counts += np.bincount((q[:, :-1] * GLCM_LEVELS + q[:, 1:]).ravel(), minlength=counts.size)
    if q.shape[0] > 1:
        counts += np.bincount((q[:-1, :] * GLCM_LEVELS + q[1:, :]).ravel(), minlength=counts.size)
    total = int(counts.sum())
    if total == 0:
        return 0.0, 1.0
    return float(counts @ _GLCM_CONTRAST) / total, float(counts @ _GLCM_HOMOGENEITY) / total


def clamp01(v: float) -> float:
    return max(0.0, min(1.0, v))


def finite(v: float) -> float | None:
    v = float(v)
    return v if math.isfinite(v) else None


# Nearest palette colour by |p - c|^2 = |p|^2 - 2 p.c + |c|^2: one product
# for the seven colours, and the first term added once to the nearest.
_STONE = np.array(STONE_PALETTE, dtype=np.float32)
_STONE_PRODUCT = np.float32(-2) * _STONE
_STONE_NORM = np.square(_STONE).sum(axis=1, keepdims=True)


def stone_distance(lab: np.ndarray) -> float:
    """Mean CIE76 distance of the pixels (the rows L*, a*, b* of `lab`) to
    their nearest palette colour."""
    nearest = np.einsum("kc,cn->kn", _STONE_PRODUCT, lab)
    nearest += _STONE_NORM
    nearest = nearest.min(axis=0)
    nearest += np.einsum("cn,cn->n", lab, lab)
    np.maximum(nearest, 0, out=nearest)  # rounding just below a palette colour
    return float(np.sqrt(nearest, out=nearest).sum()) / nearest.size


def color_mode_of(neutral_frac: float, grey_frac: float, concentration: float, coloured_chroma: float,
                  lightness_std: float) -> str:
    """"grayscale", "monochrome" (one hue, toned) or "color", from the share
    of nearly neutral pixels (chroma below GREY_CHROMA / 2), the share of grey
    ones, the hue concentration and mean chroma of the coloured ones, and the
    spread of lightness."""
    if neutral_frac >= 0.95:
        return "grayscale"
    if grey_frac + (1.0 - grey_frac) * concentration < 0.9:
        return "color"
    if coloured_chroma > MONO_MAX_CHROMA or lightness_std < MONO_MIN_TONE:
        return "color"
    return "monochrome"


def _detail_image(grey_img: Image.Image) -> Image.Image:
    # Detail is measured an octave below the analysis box: its top octave is
    # where resamplers and JPEG blocks differ most from one copy to another.
    return grey_img.reduce(DETAIL_REDUCE) if min(grey_img.size) >= 3 * DETAIL_REDUCE else grey_img


def _edges(grey: np.ndarray) -> float:
    """Share of pixels with a Sobel magnitude above EDGE_THRESHOLD, of an
    int32 plane at least 3 x 3; each kernel as a difference smoothed across it."""
    dh = grey[:, 2:] - grey[:, :-2]
    gx = dh[:-2] + dh[2:]
    gx += 2 * dh[1:-1]
    dv = grey[2:] - grey[:-2]
    gy = dv[:, :-2] + dv[:, 2:]
    gy += 2 * dv[:, 1:-1]
    gx *= gx
    gy *= gy
    gx += gy
    return np.count_nonzero(gx > EDGE_THRESHOLD * EDGE_THRESHOLD) / gx.size


def _sharpness(grey: np.ndarray) -> float:
    """Variance of the 4-neighbour Laplacian of an int32 plane at least 3 x 3,
    from exact integer sums."""
    lap = grey[:-2, 1:-1] + grey[2:, 1:-1]
    lap += grey[1:-1, :-2]
    lap += grey[1:-1, 2:]
    lap -= 4 * grey[1:-1, 1:-1]
    n = lap.size
    mean = int(lap.sum(dtype=np.int64)) / n
    return max(0.0, int(np.square(lap).sum(dtype=np.int64)) / n - mean * mean)


def detail_of(work: Image.Image) -> float:
    """The edge density of a prepared image: how much there is to see."""
    detail8 = np.asarray(_detail_image(work.convert("L")))
    if detail8.shape[0] < 3 or detail8.shape[1] < 3:
        return 0.0
    return _edges(detail8.astype(np.int32))


def score_image(img: Image.Image, coefficient_bytes: int = 0) -> dict:
    """Scores of one opened Pillow image (the pure function behind a request);
    see prepare for what happens to the image."""
    work, size = prepare(img, coefficient_bytes)
    return measure(work, size)


# `measure` by numpy even where the native core is loaded.
NUMPY = object()
PIXEL_CORE = native.from_environment() or NUMPY


def pixel_core_path() -> str | None:
    """The native library the worker measures with; None for numpy."""
    return None if PIXEL_CORE is NUMPY else PIXEL_CORE.path


def measure(work: Image.Image, size: tuple[int, int], core=None) -> dict:
    """Scores of a prepared image (8-bit sRGB in the analysis box) whose
    original was `size`, measured by `core` (the worker's own by default:
    the native one when loaded, else numpy)."""
    planes = Planes.of(work)
    core = PIXEL_CORE if core is None else core
    if core is NUMPY:
        stats, h = numpy_statistics(planes)
    else:
        stats, h = core.measure(planes)
    return _result(stats, h, size)


# A plain JPEG up to this size is scored by the native core from its bytes,
# decode included (see score_plain_jpeg); its budget share is taken for the
# largest such image, so that the call needs no second look at the file.
PLAIN_JPEG_MAX_PIXELS = 2_000_000
_PLAIN_JPEG_SHARE = PLAIN_JPEG_MAX_PIXELS * BYTES_PER_DECODED_PIXEL


def score_plain_jpeg(data: bytes) -> dict | None:
    """The result of `measure` for a plain JPEG's bytes, from one call of the
    native core that decodes, fits and measures as prepare and Planes do (the
    same pixels at every step) without the interpreter lock; None when numpy
    measures, when the file is no plain JPEG (EXIF, an embedded profile, grey
    or CMYK samples, anything odd: prepare reads those), or when the budget
    has no room for it now (prepare waits for its share)."""
    if PIXEL_CORE is NUMPY or data[:2] != b"\xff\xd8":
        return None
    held = BUDGET.try_reserve(_PLAIN_JPEG_SHARE)
    if held is None:
        return None
    try:
        scored = PIXEL_CORE.score_jpeg(data, ANALYSIS_BOX, DETAIL_REDUCE, PLAIN_JPEG_MAX_PIXELS)
    finally:
        BUDGET.release(held)
    if scored is None:
        return None
    stats, phash_hex, size = scored
    return _result(stats, phash_hex, size)


@dataclass(frozen=True)
class Planes:
    """The planes the statistics read, as Pillow makes them: the prepared
    image, its grey image, the detail plane and the phash's input."""
    work: Image.Image
    grey: Image.Image
    detail: Image.Image
    hash: Image.Image

    @staticmethod
    def of(work: Image.Image) -> "Planes":
        grey = work.convert("L")
        detail = _detail_image(grey)
        hash_plane = detail
        if min(detail.size) < PHASH_BAND:  # a sliver: its own band would alias, so stretch it first
            hash_plane = detail.resize((PHASH_SCALE, PHASH_SCALE), Image.Resampling.BICUBIC)
        return Planes(work, grey, detail, hash_plane)


def numpy_statistics(planes: Planes) -> tuple[dict, str | None]:
    """The statistics and phash of `measure` (under the native core's record
    names), by numpy."""
    rgb = np.ascontiguousarray(np.asarray(planes.work).reshape(-1, 3).T)  # planes: each step then reads one run
    n = rgb.shape[1]
    lab = lab_planes(rgb)
    L, chroma = lab[0], lab[3]
    np.sqrt(np.einsum("cn,cn->n", lab[1:3], lab[1:3]), out=chroma)
    sum_chroma = float(chroma.sum())
    # Lightness from the first pixel's, in double: a flat image has no spread at all.
    from_origin = (L - L[0]).astype(np.float64)
    d_mean = float(from_origin.sum()) / n
    coloured = chroma >= GREY_CHROMA
    coloured_n = np.count_nonzero(coloured)
    if coloured_n:
        # sum(chroma * (cos, sin)(hue)) is the sum of (a, b) itself
        sum_a, sum_b, coloured_sum = (float(v) for v in np.einsum("cn,n->c", lab[1:], coloured.astype(np.float32)))
        concentration = math.hypot(sum_a, sum_b) / coloured_sum
        coloured_chroma = coloured_sum / coloured_n
    else:
        concentration = 1.0
        coloured_chroma = 0.0

    detail8 = np.asarray(planes.detail)
    contrast_glcm, homogeneity = glcm_stats(detail8)
    if detail8.shape[0] >= 3 and detail8.shape[1] >= 3:
        grey = detail8.astype(np.int32)  # exact integer stencils
        sharpness = _sharpness(grey)
        edge_density = _edges(grey)
    else:
        sharpness = 0.0
        edge_density = 0.0

    # The opponent channels R - G and 2 * ((R + G) / 2 - B) are integers:
    # exact sums, so a flat colour has no spread.
    r, g, b = rgb.astype(np.int64)
    opponent = np.stack((r - g, r + g - 2 * b))
    rg_mean, yb_mean = (float(v) / n for v in opponent.sum(axis=1) * (1.0, 0.5))
    rg_sq, yb_sq = (float(v) / n for v in np.einsum("in,in->i", opponent, opponent) * (1.0, 0.25))
    rg_std = math.sqrt(max(0.0, rg_sq - rg_mean * rg_mean))
    yb_std = math.sqrt(max(0.0, yb_sq - yb_mean * yb_mean))

    hist = np.asarray(planes.grey.histogram(), dtype=np.float64)
    prob = hist[hist > 0] / n
    stats = {
        "chroma_mean": sum_chroma / n,
        "lightness_mean": float(L[0]) + d_mean,
        "lightness_std": math.sqrt(max(0.0, float(from_origin @ from_origin) / n - d_mean * d_mean)),
        "neutral_frac": np.count_nonzero(chroma < GREY_CHROMA / 2) / n,
        "grey_frac": (n - coloured_n) / n,
        "concentration": concentration,
        "coloured_chroma": coloured_chroma,
        "stone_delta_e": stone_distance(lab[:3]),
        "glcm_contrast": contrast_glcm,
        "glcm_homogeneity": homogeneity,
        "sharpness": sharpness,
        "edge_density": edge_density,
        "colourfulness": math.hypot(rg_std, yb_std) + 0.3 * math.hypot(rg_mean, yb_mean),
        "entropy": max(0.0, float(-(prob * np.log2(prob)).sum())),
    }
    return stats, phash(np.asarray(planes.hash))


def _result(stats: dict, phash_hex: str | None, size: tuple[int, int]) -> dict:
    """The reply's scores, class and phash from the statistics of an image whose original was `size`."""
    width, height = size
    grey_frac, concentration = stats["grey_frac"], stats["concentration"]
    edge_density, chroma_mean = stats["edge_density"], stats["chroma_mean"]
    monochrome_conf = grey_frac + (1.0 - grey_frac) * concentration
    color_mode = color_mode_of(stats["neutral_frac"], grey_frac, concentration, stats["coloured_chroma"],
                               stats["lightness_std"])
    greyness = clamp01(1.0 - chroma_mean / 30.0)
    stone_tone = clamp01(1.0 - stats["stone_delta_e"] / 40.0)
    texture = clamp01(4.0 * edge_density)
    detail = clamp01(edge_density / DETAIL_FULL_EDGES)
    heuristic = (0.4 * greyness + 0.4 * stone_tone + 0.2 * texture) * detail

    components = {
        "brightness": stats["lightness_mean"] / 100.0,
        "colourfulness": stats["colourfulness"],
        "contrast": stats["lightness_std"] / 100.0,
        "edge_density": edge_density,
        "entropy": stats["entropy"],
        "sharpness": stats["sharpness"],
        "size": width * height / 1e6,
    }
    scores = {
        "vuzaviz_score": heuristic,
        "vuzaviz_heuristic": heuristic,
        "monochrome_conf": monochrome_conf,
        "chroma_mean": chroma_mean,
        "grey_frac": grey_frac,
        "stone_tone_delta_e": stats["stone_delta_e"],
        "glcm_contrast": stats["glcm_contrast"],
        "glcm_homogeneity": stats["glcm_homogeneity"],
        "components": {k: v for k, v in ((k, finite(v)) for k, v in components.items()) if v is not None},
    }
    scores = {k: (v if isinstance(v, dict) else finite(v)) for k, v in scores.items()}
    scores = {k: v for k, v in scores.items() if v is not None}
    result = {"scores": scores, "class": {"color_mode": color_mode}}
    if phash_hex is not None:
        result["phash"] = phash_hex
    return result
