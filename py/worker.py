#!/usr/bin/env python3
"""Gleanfold scoring worker: pixel statistics only (numpy and Pillow).

Protocol: one JSON object per line. stdin carries requests {"id", "path"};
stdout carries the ready line {"id": "__ready__", "provenance": {...}} and
then exactly one result line per request, in any order. Everything else
(progress, warnings, tracebacks) goes to stderr. The worker exits when stdin
ends, after answering what it already read.

No neural model can be loaded here, so the fields that need one
(aesthetic, clip, regions, materials, domain, rating, style, ...) stay
absent. What is computed is honest arithmetic on the pixels:

  phash               64-bit DCT perceptual hash (32x32 grey, 8x8 low band,
                      bits above the median), 16 hex digits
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
                      0.4 * greyness + 0.4 * stone tone + 0.2 * texture with
                      greyness = 1 - chroma_mean/30, stone tone =
                      1 - delta_e/40, texture = 4 * edge_density (each
                      clamped to [0, 1]); also sent as vuzaviz_score, the
                      worker's overall score
  class.color_mode    "grayscale", "monochrome" or "color"

A detector trained on the Train page (train_clip_probe.py: a logistic
regression over these numbers) is loaded from VUZAVIZ_PROBE when that names
one; then each result also carries

  vuzaviz_probe       the detector's probability
  vuzaviz_score       w * probe + (1 - w) * heuristic, w the file's blend
                      weight (DEFAULT_PROBE_WEIGHT when it has none)

and the ready payload names the file's SHA-256 and w, which the server puts
into the model version. A file that cannot be used is logged and ignored.

SCORER_ID names this computation. Change it whenever any number above would
change: the server keys its score cache by it.
"""

import hashlib
import json
import math
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

SCORER_ID = "pixel-v1"

# The inputs of a trained detector, in its column order (see feature_row).
PROBE_SCALARS = ["chroma_mean", "grey_frac", "monochrome_conf", "glcm_contrast", "glcm_homogeneity",
                 "stone_tone_delta_e", "vuzaviz_heuristic"]
PROBE_COMPONENTS = ["brightness", "colourfulness", "contrast", "edge_density", "entropy", "sharpness"]
DEFAULT_PROBE_WEIGHT = 0.85

ANALYSIS_MAX_SIDE = 512
GREY_CHROMA = 8.0
EDGE_THRESHOLD = 40.0
GLCM_LEVELS = 16
GLCM_MAX_SIDE = 256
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

ImageFile.LOAD_TRUNCATED_IMAGES = False
Image.MAX_IMAGE_PIXELS = 200_000_000

_DCT32 = None


def _dct_matrix(n):
    k = np.arange(n).reshape(-1, 1)
    i = np.arange(n).reshape(1, -1)
    m = np.cos(np.pi * (2 * i + 1) * k / (2 * n)) * math.sqrt(2.0 / n)
    m[0, :] /= math.sqrt(2.0)
    return m


def phash(grey_img):
    """16 hex digits; bit 63 is the first low-band coefficient."""
    global _DCT32
    if _DCT32 is None:
        _DCT32 = _dct_matrix(32)
    small = np.asarray(grey_img.resize((32, 32), Image.Resampling.LANCZOS), dtype=np.float64)
    dct = _DCT32 @ small @ _DCT32.T
    low = dct[:8, :8].flatten()
    bits = low > np.median(low)
    value = 0
    for b in bits:
        value = (value << 1) | int(b)
    return f"{value:016x}"


def srgb_to_lab(rgb):
    """rgb: float array (..., 3) in 0..1 -> L*, a*, b* arrays."""
    lin = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    x = lin @ np.array([0.4124564, 0.3575761, 0.1804375]) / 0.95047
    y = lin @ np.array([0.2126729, 0.7151522, 0.0721750])
    z = lin @ np.array([0.0193339, 0.1191920, 0.9503041]) / 1.08883
    eps = 216 / 24389
    kappa = 24389 / 27

    def f(t):
        return np.where(t > eps, np.cbrt(t), (kappa * t + 16) / 116)

    fx, fy, fz = f(x), f(y), f(z)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)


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


def score_image(img):
    """Scores of one decoded Pillow image (the pure function behind a request)."""
    width, height = img.size
    if img.mode not in ("RGB", "L"):
        if "A" in img.getbands() or img.mode == "P":
            img = img.convert("RGBA")
            backdrop = Image.new("RGBA", img.size, (255, 255, 255, 255))
            img = Image.alpha_composite(backdrop, img)
        img = img.convert("RGB")
    elif img.mode == "L":
        img = img.convert("RGB")
    work = img.copy()
    work.thumbnail((ANALYSIS_MAX_SIDE, ANALYSIS_MAX_SIDE), Image.Resampling.BILINEAR)

    rgb = np.asarray(work, dtype=np.float64) / 255.0
    L, a, b = srgb_to_lab(rgb)
    chroma = np.hypot(a, b)
    chroma_mean = float(chroma.mean())
    grey_mask = chroma < GREY_CHROMA
    grey_frac = float(grey_mask.mean())

    coloured = ~grey_mask
    if coloured.any():
        hue = np.arctan2(b[coloured], a[coloured])
        weight = chroma[coloured]
        concentration = float(np.hypot((weight * np.cos(hue)).sum(), (weight * np.sin(hue)).sum()) / weight.sum())
    else:
        concentration = 1.0
    monochrome_conf = grey_frac + (1.0 - grey_frac) * concentration

    p95 = float(np.percentile(chroma, 95))
    if p95 < GREY_CHROMA / 2:
        color_mode = "grayscale"
    elif monochrome_conf >= 0.9:
        color_mode = "monochrome"
    else:
        color_mode = "color"

    palette = np.array(STONE_PALETTE)
    lab = np.stack([L, a, b], axis=-1).reshape(-1, 3)
    if lab.shape[0] > 65536:
        lab = lab[:: lab.shape[0] // 65536 + 1]
    dist = np.sqrt(((lab[:, None, :] - palette[None, :, :]) ** 2).sum(axis=-1)).min(axis=1)
    stone_delta_e = float(dist.mean())

    grey_img = work.convert("L")
    grey = np.asarray(grey_img, dtype=np.float64)
    glcm_img = grey_img
    if max(glcm_img.size) > GLCM_MAX_SIDE:
        glcm_img = glcm_img.copy()
        glcm_img.thumbnail((GLCM_MAX_SIDE, GLCM_MAX_SIDE), Image.Resampling.BILINEAR)
    contrast_glcm, homogeneity = glcm_stats(np.asarray(glcm_img, dtype=np.uint8))

    if grey.shape[0] >= 3 and grey.shape[1] >= 3:
        lap = (grey[:-2, 1:-1] + grey[2:, 1:-1] + grey[1:-1, :-2] + grey[1:-1, 2:] - 4 * grey[1:-1, 1:-1])
        sharpness = float(lap.var())
        gx = (grey[:-2, 2:] + 2 * grey[1:-1, 2:] + grey[2:, 2:]) - (grey[:-2, :-2] + 2 * grey[1:-1, :-2] + grey[2:, :-2])
        gy = (grey[2:, :-2] + 2 * grey[2:, 1:-1] + grey[2:, 2:]) - (grey[:-2, :-2] + 2 * grey[:-2, 1:-1] + grey[:-2, 2:])
        edge_density = float((np.hypot(gx, gy) > EDGE_THRESHOLD).mean())
    else:
        sharpness = 0.0
        edge_density = 0.0

    r, g, bl = rgb[..., 0] * 255, rgb[..., 1] * 255, rgb[..., 2] * 255
    rg = r - g
    yb = 0.5 * (r + g) - bl
    colourfulness = float(math.hypot(rg.std(), yb.std()) + 0.3 * math.hypot(rg.mean(), yb.mean()))

    hist = np.bincount(grey.astype(np.uint8).ravel(), minlength=256).astype(np.float64)
    prob = hist[hist > 0] / hist.sum()
    entropy = float(-(prob * np.log2(prob)).sum())

    greyness = clamp01(1.0 - chroma_mean / 30.0)
    stone_tone = clamp01(1.0 - stone_delta_e / 40.0)
    texture = clamp01(4.0 * edge_density)
    heuristic = 0.4 * greyness + 0.4 * stone_tone + 0.2 * texture

    components = {
        "brightness": float(L.mean()) / 100.0,
        "colourfulness": colourfulness,
        "contrast": float(L.std()) / 100.0,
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
    return {
        "phash": phash(grey_img),
        "scores": scores,
        "class": {"color_mode": color_mode},
    }


def feature_row(scores):
    """A detector's input row from one image's scores; None when one is missing."""
    comps = scores.get("components", {})
    row = [scores.get(k) for k in PROBE_SCALARS] + [comps.get(k) for k in PROBE_COMPONENTS]
    if any(v is None for v in row):
        return None
    row[-1] = float(np.log1p(row[-1]))  # sharpness spans orders of magnitude
    return row


class Probe:
    """A detector file written by train_clip_probe.py for this scorer."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        p = json.loads(data.decode("utf-8"))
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
        self.sha256 = hashlib.sha256(data).hexdigest()

    def apply(self, scores):
        row = feature_row(scores)
        if row is None:
            return
        z = float((np.asarray(row, dtype=np.float64) - self.mean) / self.scale @ self.coef + self.intercept)
        prob = 1.0 / (1.0 + math.exp(-min(30.0, max(-30.0, z))))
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
    with Image.open(path) as img:
        img.load()
        result = score_image(img)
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
        "pillow": Image.__version__ if hasattr(Image, "__version__") else "?",
    }
    if probe is not None:
        payload["probe_sha256"] = probe.sha256
        payload["blend"] = {"probe": probe.weight}
    return payload


def main():
    stdout = open(sys.stdout.fileno(), "w", encoding="utf-8", buffering=1, closefd=False)
    replies = Replies(stdout)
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
