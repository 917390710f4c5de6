"""The pixel statistics of one image and the uncalibrated heuristic.

No neural model can be loaded here, so the fields that need one
(aesthetic, clip, regions, materials, domain, rating, style, ...) stay
absent. Every number is measured on the one analysis scale of
decode.prepare, no finer than the thumbnails a run scores, so the same
picture gets the same numbers whether it arrives as a 200 x 150 thumbnail or
as a 4000 x 3000 original.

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

SCORER_ID names this computation: SCORER_VERSION plus the numpy and Pillow
major.minor versions. Change SCORER_VERSION whenever any number above would
change: the server keys its score cache by the id.
"""

import math

import numpy as np
from PIL import Image

from .decode import prepare

# The version of the scoring code below: bump it with any change that moves a
# number. SCORER_ID adds the numpy and Pillow versions, whose arithmetic and
# decoders the numbers also depend on.
SCORER_VERSION = "pixel-v4"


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


_DCT32 = None
_SRGB_LINEAR = None


def _dct_matrix(n):
    k = np.arange(n).reshape(-1, 1)
    i = np.arange(n).reshape(1, -1)
    m = np.cos(np.pi * (2 * i + 1) * k / (2 * n)) * math.sqrt(2.0 / n)
    m[0, :] /= math.sqrt(2.0)
    return m


def phash(grey_img: Image.Image) -> str | None:
    """16 hex digits, bit 63 the first low-band coefficient; None when the
    image has too little detail for its bits to mean anything."""
    global _DCT32
    if _DCT32 is None:
        _DCT32 = _dct_matrix(32)
    small = np.asarray(grey_img.resize((32, 32), Image.Resampling.LANCZOS), dtype=np.float64)
    low8 = _DCT32[:8]  # only the low band is kept
    low = (low8 @ small @ low8.T).ravel()
    median = np.median(low)
    if np.median(np.abs(low - median)) < PHASH_MIN_DETAIL:
        return None
    return np.packbits(low > median).tobytes().hex()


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


def srgb_to_lab(r8: np.ndarray, g8: np.ndarray, b8: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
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
        out = np.cbrt(t)
        dark = t <= eps  # the linear toe: only the darkest pixels
        if dark.any():
            out[dark] = slope * t[dark] + offset
        return out

    fx, fy, fz = (f(row) for row in _XYZ)
    L = np.float32(116) * fy
    L -= np.float32(16)
    fx -= fy
    fx *= np.float32(500)
    fy -= fz
    fy *= np.float32(200)
    return L, fx, fy


def glcm_stats(grey: np.ndarray) -> tuple[float, float]:
    """Contrast and homogeneity of the symmetric, normalised co-occurrence matrix."""
    q = np.minimum((grey.astype(np.int32) * GLCM_LEVELS) // 256, GLCM_LEVELS - 1)
    pairs = []
    if q.shape[1] > 1:
        pairs.append((q[:, :-1], q[:, 1:]))
    if q.shape[0] > 1:
        pairs.append((q[:-1, :], q[1:, :]))
    if not pairs:
        return 0.0, 1.0
    # One count of the ordered pairs; the symmetric matrix is it plus its transpose.
    index = np.concatenate([(a * GLCM_LEVELS + b).ravel() for a, b in pairs])
    counts = np.bincount(index, minlength=GLCM_LEVELS * GLCM_LEVELS).reshape(GLCM_LEVELS, GLCM_LEVELS)
    p = (counts + counts.T).astype(np.float64)
    p /= p.sum()
    i, j = np.indices(p.shape)
    contrast = float((p * (i - j) ** 2).sum())
    homogeneity = float((p / (1.0 + np.abs(i - j))).sum())
    return contrast, homogeneity


def clamp01(v: float) -> float:
    return max(0.0, min(1.0, v))


def finite(v: float) -> float | None:
    v = float(v)
    return v if math.isfinite(v) else None


def stone_distance(L: np.ndarray, a: np.ndarray, b: np.ndarray) -> float:
    """Mean CIE76 distance of the pixels to their nearest palette colour."""
    nearest = None
    for colour in STONE_PALETTE:
        pl, pa, pb = (np.float32(c) for c in colour)
        d = np.square(L - pl)
        d += np.square(a - pa)
        d += np.square(b - pb)
        nearest = d if nearest is None else np.minimum(nearest, d, out=nearest)
    return float(np.sqrt(nearest, out=nearest).mean(dtype=np.float64))


def mean_std(x: np.ndarray) -> tuple[float, float]:
    """Mean and standard deviation of a float32 array, from one sum and one
    dot product (numpy's std passes over the data four times)."""
    v = x.ravel()
    n = v.size
    mean = float(v.sum(dtype=np.float64)) / n
    var = float(np.dot(v, v)) / n - mean * mean
    return mean, math.sqrt(max(0.0, var))


def color_mode_of(chroma: np.ndarray, grey_mask: np.ndarray, concentration: float, lightness_std: float) -> str:
    """"grayscale", "monochrome" (one hue, toned) or "color"."""
    if (chroma < GREY_CHROMA / 2).mean() >= 0.95:
        return "grayscale"
    grey_frac = float(grey_mask.mean())
    if grey_frac + (1.0 - grey_frac) * concentration < 0.9:
        return "color"
    coloured = ~grey_mask
    vivid = coloured.any() and float(np.mean(chroma, where=coloured, dtype=np.float64)) > MONO_MAX_CHROMA
    if vivid or lightness_std < MONO_MIN_TONE:
        return "color"
    return "monochrome"


def _detail_plane(grey_img: Image.Image) -> np.ndarray:
    # Detail is measured an octave below the analysis box: its top octave is
    # where resamplers and JPEG blocks differ most from one copy to another.
    detail_img = grey_img.reduce(DETAIL_REDUCE) if min(grey_img.size) >= 3 * DETAIL_REDUCE else grey_img
    return np.asarray(detail_img)


def _edges(grey: np.ndarray) -> float:
    """Share of pixels with a Sobel magnitude above EDGE_THRESHOLD, of an
    int32 plane at least 3 x 3."""
    gx = (grey[:-2, 2:] + 2 * grey[1:-1, 2:] + grey[2:, 2:]) - (grey[:-2, :-2] + 2 * grey[1:-1, :-2] + grey[2:, :-2])
    gy = (grey[2:, :-2] + 2 * grey[2:, 1:-1] + grey[2:, 2:]) - (grey[:-2, :-2] + 2 * grey[:-2, 1:-1] + grey[:-2, 2:])
    gx *= gx
    gy *= gy
    gx += gy
    return float((gx > EDGE_THRESHOLD * EDGE_THRESHOLD).mean())


def detail_of(work: Image.Image) -> float:
    """The edge density of a prepared image: how much there is to see."""
    detail8 = _detail_plane(work.convert("L"))
    if detail8.shape[0] < 3 or detail8.shape[1] < 3:
        return 0.0
    return _edges(detail8.astype(np.int32))


def score_image(img: Image.Image, coefficient_bytes: int = 0) -> dict:
    """Scores of one opened Pillow image (the pure function behind a request);
    see prepare for what happens to the image."""
    work, size = prepare(img, coefficient_bytes)
    return measure(work, size)


def measure(work: Image.Image, size: tuple[int, int]) -> dict:
    """Scores of a prepared image (8-bit sRGB in the analysis box) whose
    original was `size`."""
    width, height = size
    r8, g8, b8 = (np.asarray(band) for band in work.split())
    L, a, b = srgb_to_lab(r8, g8, b8)
    chroma = np.hypot(a, b)
    chroma_mean = float(chroma.mean(dtype=np.float64))
    grey_mask = chroma < GREY_CHROMA
    grey_frac = float(grey_mask.mean())

    coloured = ~grey_mask
    if coloured.any():
        # sum(chroma * (cos, sin)(hue)) is the sum of (a, b) itself; the
        # masked sums as dot products with the mask
        mask = coloured.ravel().astype(np.float32)
        weight = float(np.dot(chroma.ravel(), mask))
        concentration = math.hypot(float(np.dot(a.ravel(), mask)), float(np.dot(b.ravel(), mask))) / weight
    else:
        concentration = 1.0
    monochrome_conf = grey_frac + (1.0 - grey_frac) * concentration
    lightness_mean, lightness_std = mean_std(L)
    color_mode = color_mode_of(chroma, grey_mask, concentration, lightness_std)

    stone_delta_e = stone_distance(L, a, b)

    grey_img = work.convert("L")
    grey8 = np.asarray(grey_img)
    detail8 = _detail_plane(grey_img)
    contrast_glcm, homogeneity = glcm_stats(detail8)

    if detail8.shape[0] >= 3 and detail8.shape[1] >= 3:
        grey = detail8.astype(np.int32)  # exact integer stencils
        lap = grey[:-2, 1:-1] + grey[2:, 1:-1] + grey[1:-1, :-2] + grey[1:-1, 2:] - 4 * grey[1:-1, 1:-1]
        sharpness = float(lap.var(dtype=np.float64))
        edge_density = _edges(grey)
    else:
        sharpness = 0.0
        edge_density = 0.0

    r, g, bl = (c.astype(np.float32) for c in (r8, g8, b8))
    rg_mean, rg_std = mean_std(r - g)
    yb_mean, yb_std = mean_std(np.float32(0.5) * (r + g) - bl)
    colourfulness = math.hypot(rg_std, yb_std) + 0.3 * math.hypot(rg_mean, yb_mean)

    hist = np.bincount(grey8.ravel(), minlength=256).astype(np.float64)
    prob = hist[hist > 0] / hist.sum()
    entropy = max(0.0, float(-(prob * np.log2(prob)).sum()))

    greyness = clamp01(1.0 - chroma_mean / 30.0)
    stone_tone = clamp01(1.0 - stone_delta_e / 40.0)
    texture = clamp01(4.0 * edge_density)
    detail = clamp01(edge_density / DETAIL_FULL_EDGES)
    heuristic = (0.4 * greyness + 0.4 * stone_tone + 0.2 * texture) * detail

    components = {
        "brightness": lightness_mean / 100.0,
        "colourfulness": colourfulness,
        "contrast": lightness_std / 100.0,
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
