"""A detector trained on the Train page (train_clip_probe.py: a logistic
regression over the pixel statistics), loaded from VUZAVIZ_PROBE when that
names one; then each result also carries

  vuzaviz_probe       the detector's probability
  vuzaviz_score       w * probe + (1 - w) * heuristic, w the file's blend
                      weight (DEFAULT_PROBE_WEIGHT when it has none)

and the ready payload names the file's SHA-256 and w, which the server puts
into the model version, and its cross-validated AUC (probe_cv_auc). A file
that cannot be used is logged and ignored (Probe is the rule, shared with
the training steps)."""

import hashlib
import json
import math

import numpy as np

from .protocol import log
from .scoring import SCORER_ID

# The inputs of a trained detector, in its column order (see feature_row).
PROBE_SCALARS = ["chroma_mean", "grey_frac", "monochrome_conf", "glcm_contrast", "glcm_homogeneity",
                 "stone_tone_delta_e", "vuzaviz_heuristic"]
PROBE_COMPONENTS = ["brightness", "colourfulness", "contrast", "edge_density", "entropy", "sharpness"]
DEFAULT_PROBE_WEIGHT = 0.85


def feature_row(scores: dict) -> list[float] | None:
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

    def __init__(self, path: str) -> None:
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

    def probability(self, row: list[float]) -> float:
        """The detector's probability for one feature_row."""
        z = float((np.asarray(row, dtype=np.float64) - self.mean) / self.scale @ self.coef + self.intercept)
        return 1.0 / (1.0 + math.exp(-min(30.0, max(-30.0, z))))

    def apply(self, scores: dict) -> None:
        row = feature_row(scores)
        if row is None:
            return
        prob = self.probability(row)
        scores["vuzaviz_probe"] = prob
        scores["vuzaviz_score"] = self.weight * prob + (1.0 - self.weight) * scores["vuzaviz_heuristic"]


def load_probe(path: str) -> "Probe | None":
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
