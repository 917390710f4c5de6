"""Helpers shared by the Gleanfold training steps (numpy and Pillow only).

The feature rows are the worker's (worker.feature_row), so every step, the
training included, scores an image exactly as the worker does.
"""

import hashlib
import json
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import worker  # noqa: E402

POSITIVE = "petrified"
NEGATIVE = "normal"
DEFAULT_PROBE_WEIGHT = worker.DEFAULT_PROBE_WEIGHT
HEURISTIC_COLUMN = worker.PROBE_SCALARS.index("vuzaviz_heuristic")
IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp"}


class StepError(Exception):
    """A problem the user can fix; its text becomes the one-line error."""


def read_labels(path):
    """Latest label of each file in a labels.jsonl; a null label clears the file.

    Lines are objects {"file", "label", ...} or arrays [file, label, ...];
    malformed lines are skipped, as the server's own reader does.
    """
    labels = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                if isinstance(entry, list) and len(entry) >= 2:
                    entry = {"file": entry[0], "label": entry[1]}
                if not isinstance(entry, dict) or not isinstance(entry.get("file"), str):
                    continue
                label = entry.get("label")
                if isinstance(label, str):
                    labels[entry["file"]] = label
                else:
                    labels.pop(entry["file"], None)
    except OSError as exc:
        raise StepError(f"cannot read labels {path}: {exc.strerror or exc}") from exc
    return labels


def folder_images(folder):
    try:
        names = sorted(os.listdir(folder))
    except OSError as exc:
        print(f"warning: cannot list {folder}: {exc}", file=sys.stderr)
        return []
    return [os.path.join(folder, n) for n in names if os.path.splitext(n)[1].lower() in IMAGE_EXTS]


def features(path):
    """The detector's input row of one image file, read as the worker reads it."""
    return worker.feature_row(worker.score_file(path)["scores"])


def auc(y, s):
    order = np.argsort(s, kind="mergesort")
    ranks = np.empty(len(s))
    ranks[order] = np.arange(1, len(s) + 1)
    for v in np.unique(s):  # ties share their mean rank
        tie = s == v
        ranks[tie] = ranks[tie].mean()
    pos = y == 1
    n_pos, n_neg = int(pos.sum()), int((~pos).sum())
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def binary_labels(labels):
    """File -> 1 (petrified) or 0 (normal); partial and other labels are left out."""
    return {f: int(l == POSITIVE) for f, l in labels.items() if l in (POSITIVE, NEGATIVE)}


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def read_split(path):
    """The split file written by build_eval_set.py."""
    try:
        with open(path, encoding="utf-8") as f:
            split = json.load(f)
    except OSError as exc:
        raise StepError(f"cannot read the test split {path}: {exc.strerror or exc}; "
                        "run \"Set aside test images\" first") from exc
    except ValueError as exc:
        raise StepError(f"the test split {path} is not valid JSON: {exc}") from exc
    if not isinstance(split, dict) or not isinstance(split.get("labels"), dict):
        raise StepError(f"the test split {path} has no labels; run \"Set aside test images\" again")
    return split


def split_samples(split, part, cache_dir):
    """(path, y) of the files in the split's `part` ("train" or "test")."""
    labels = split["labels"]
    out = []
    for name in split.get(part, []):
        y = labels.get(name)
        if isinstance(name, str) and y in (POSITIVE, NEGATIVE):
            out.append((os.path.join(cache_dir, name), int(y == POSITIVE)))
    return out


def load_probe(path):
    try:
        with open(path, encoding="utf-8") as f:
            probe = json.load(f)
        np.asarray(probe["mean"], dtype=np.float64)
        for key in ("scale", "coef", "intercept"):
            probe[key]
    except OSError as exc:
        raise StepError(f"cannot read the detector {path}: {exc.strerror or exc}; "
                        "run \"Train detector\" first") from exc
    except (ValueError, KeyError, TypeError) as exc:
        raise StepError(f"the detector {path} is not a probe file written by train_clip_probe.py") from exc
    return probe


def probe_weight(probe):
    blend = probe.get("blend")
    w = blend.get("probe") if isinstance(blend, dict) else None
    return float(w) if isinstance(w, (int, float)) else DEFAULT_PROBE_WEIGHT


def score_samples(samples, probe, log_every=25):
    """Arrays (y, probe probability, heuristic) of the readable samples."""
    mean = np.asarray(probe["mean"], dtype=np.float64)
    scale = np.asarray(probe["scale"], dtype=np.float64)
    coef = np.asarray(probe["coef"], dtype=np.float64)
    intercept = float(probe["intercept"])
    ys, probs, heur = [], [], []
    for i, (path, y) in enumerate(samples, 1):
        try:
            row = features(path)
        except Exception as exc:  # a missing or broken image is skipped, not fatal
            print(f"skipped {path}: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
            row = None
        if row is not None:
            z = (np.asarray(row, dtype=np.float64) - mean) / scale @ coef + intercept
            ys.append(y)
            probs.append(1.0 / (1.0 + np.exp(-np.clip(z, -30, 30))))
            heur.append(row[HEURISTIC_COLUMN])
        if i % log_every == 0 or i == len(samples):
            print(f"scored {i}/{len(samples)} images", flush=True)
    return np.array(ys, dtype=np.float64), np.array(probs), np.array(heur, dtype=np.float64)


def heuristic_scores(samples, log_every=25):
    ys, hs = [], []
    for i, (path, y) in enumerate(samples, 1):
        try:
            row = features(path)
        except Exception as exc:
            print(f"skipped {path}: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
            row = None
        if row is not None:
            ys.append(y)
            hs.append(row[HEURISTIC_COLUMN])
        if i % log_every == 0 or i == len(samples):
            print(f"scored {i}/{len(samples)} images", flush=True)
    return np.array(ys, dtype=np.float64), np.array(hs, dtype=np.float64)


def confusion(y, s, thr):
    pred = s >= thr
    pos = y == 1
    tp = int((pred & pos).sum())
    fp = int((pred & ~pos).sum())
    fn = int((~pred & pos).sum())
    tn = int((~pred & ~pos).sum())
    precision = tp / (tp + fp) if tp + fp else 0.0
    recall = tp / (tp + fn) if tp + fn else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    return {"tp": tp, "fp": fp, "fn": fn, "tn": tn, "precision": precision, "recall": recall, "f1": f1}


def thresholds(step=0.01):
    n = int(round(1.0 / step))
    return [round(i * step, 4) for i in range(n + 1)]


def best_f1(y, s, grid=None):
    """The cut-off of highest F1; of equal ones the middle one, which keeps the
    widest margin on both sides when the classes separate cleanly."""
    rows = [dict(confusion(y, s, thr), thr=thr) for thr in grid or thresholds()]
    top = max(r["f1"] for r in rows)
    tied = [r for r in rows if r["f1"] >= top - 1e-12]
    return tied[len(tied) // 2]


def recall_at_precision(y, s, target, grid=None):
    """Highest recall of a cut-off whose precision reaches `target` (0 when none does)."""
    best = 0.0
    for thr in grid or thresholds():
        c = confusion(y, s, thr)
        if c["tp"] and c["precision"] >= target:
            best = max(best, c["recall"])
    return best


def clean(v):
    """JSON has no NaN: an undefined metric is written as null."""
    if isinstance(v, float) and not np.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: clean(x) for k, x in v.items()}
    if isinstance(v, list):
        return [clean(x) for x in v]
    return v


def write_json_atomic(path, value, indent=None):
    """Writes beside the target and renames, so a reader never sees half a file."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", suffix=".json", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(clean(value), f, indent=indent, allow_nan=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def run(main):
    """Exit 0 on success, else 1 with the problem as one line on stderr."""
    try:
        code = main()
    except StepError as exc:
        print(f"error: {exc}", file=sys.stderr, flush=True)
        code = 1
    except Exception as exc:  # an unforeseen fault still ends with one readable line
        print(f"error: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
        code = 1
    sys.exit(code)


SCORER_ID = worker.SCORER_ID
