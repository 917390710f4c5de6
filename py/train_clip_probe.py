#!/usr/bin/env python3
"""Gleanfold "Train detector" step: a logistic-regression probe over the
pixel statistics of worker.py (numpy and Pillow only).

Inputs: the label file (latest label of each file wins; "petrified" is
positive, "normal" negative, "partial" positive with --include-partial),
extra folders of positive (--pos-dir, --captioned) and negative (--neg-dir)
images, and the held-out split (--eval-split, else eval_split.json in the
working folder), whose "test" files are never trained on. Without a split
file every image is trained on (with a warning); a broken one stops the step.

Outputs, each written atomically: the probe file (--out) with the feature
standardisation, the coefficients, the regularisation strength C chosen by
5-fold cross-validated AUC (of equal ones the largest C, the weakest
regularisation), the calibration, the blend weight, "eval_split" {"path",
"sha256", "n_test"} (the digest of the test side held out, null when none
was) and "out_of_fold" {"y", "probe", "heuristic"} (each training image's
calibrated probability from the fold that did not see it, for "Tune score
mix"); the step summary (--json-out) with kind "probe", cv_auc, cv_ap,
n_pos, n_neg, C, calibration, dim, out, held_out, eval_split and the sweep
rows {C, auc, ap}. Progress goes to stdout, problems to stderr.

The probabilities are calibrated: a Platt sigmoid fitted to the out-of-fold
decision values of the chosen C is folded into "coef" and "intercept", so
that a detector which separates its classes gives probabilities near its
smoothed targets rather than near 0.5. "calibration" records {"method":
"platt", "a", "b"}, or null when the folds gave nothing to fit.
"""

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_common as tc  # noqa: E402
import worker  # noqa: E402  (the scorer whose numbers the probe learns from)

C_GRID = [0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0]
FOLDS = 5


def held_out(path):
    """(test files, the split's record for the probe) of the split file; no
    file means no hold-out (recorded as null, so that "Test accuracy" can
    refuse), a broken one stops the step."""
    if not os.path.exists(path):
        print(f"warning: no test images set aside ({path} does not exist): the detector trains on every "
              "labelled image, and \"Test accuracy\" will refuse it", file=sys.stderr, flush=True)
        return set(), None
    split = tc.read_split(path)
    test = {t for t in split["test"] if isinstance(t, str)}
    return test, {"path": path, "sha256": tc.split_digest(split), "n_test": len(test)}


def fit(x, y, c, steps=500):
    """L2-regularised logistic regression by gradient descent; weights balance the classes."""
    n, d = x.shape
    pos = max(1, int(y.sum()))
    neg = max(1, n - pos)
    sample_w = np.where(y == 1, n / (2.0 * pos), n / (2.0 * neg))
    lam = 1.0 / (c * n)
    # Below 2 / (Lipschitz constant) the descent cannot diverge, however strong lam is.
    lr = 1.0 / (0.25 * (d + 1) * sample_w.max() + lam)
    w = np.zeros(d)
    b = 0.0
    for _ in range(steps):
        p = 1.0 / (1.0 + np.exp(-np.clip(x @ w + b, -30, 30)))
        g = (p - y) * sample_w
        w -= lr * (x.T @ g / n + lam * w)
        b -= lr * g.mean()
    return w, b


def average_precision(y, s):
    order = np.argsort(-s, kind="mergesort")
    hits = y[order] == 1
    if not hits.any():
        return float("nan")
    precision = np.cumsum(hits) / np.arange(1, len(hits) + 1)
    return float(precision[hits].mean())


def cross_validate(x, y, c):
    """AUC and average precision of the out-of-fold decision values, and the
    values themselves (NaN where a fold could not be trained)."""
    rng = np.random.default_rng(0)
    fold = rng.permutation(len(y)) % FOLDS
    scores = np.full(len(y), np.nan)
    for k in range(FOLDS):
        train, test = fold != k, fold == k
        if not test.any() or len(np.unique(y[train])) < 2:
            continue
        w, b = fit(x[train], y[train], c)
        scores[test] = x[test] @ w + b
    seen = ~np.isnan(scores)
    return tc.auc(y[seen], scores[seen]), average_precision(y[seen], scores[seen]), scores


def platt(z, y, iterations=100):
    """Sigmoid (a, b) with P(petrified) = 1 / (1 + exp(-(a z + b))), fitted to
    out-of-fold decision values z by Newton's method on the log loss, with
    Platt's smoothed targets so that a clean separation stays finite."""
    n_pos = float(y.sum())
    n_neg = float(len(y) - n_pos)
    t = np.where(y == 1, (n_pos + 1.0) / (n_pos + 2.0), 1.0 / (n_neg + 2.0))
    a, b = 0.0, math.log((n_pos + 1.0) / (n_neg + 1.0))

    def loss(a, b):
        f = a * z + b
        return float((np.logaddexp(0.0, f) - t * f).sum())

    current = loss(a, b)
    for _ in range(iterations):
        p = 1.0 / (1.0 + np.exp(-np.clip(a * z + b, -30, 30)))
        d = p - t
        g = np.array([(d * z).sum(), d.sum()])
        if np.abs(g).max() < 1e-9:
            break
        q = p * (1.0 - p)
        h = np.array([[(q * z * z).sum() + 1e-12, (q * z).sum()], [(q * z).sum(), q.sum() + 1e-12]])
        try:
            step = np.linalg.solve(h, -g)
        except np.linalg.LinAlgError:  # all values alike: nothing more to fit
            break
        size = 1.0
        while size > 1e-10:  # halve the step until the loss goes down
            na, nb = a + size * step[0], b + size * step[1]
            candidate = loss(na, nb)
            if candidate < current + 1e-4 * size * float(g @ step):
                break
            size /= 2.0
        else:
            break
        a, b, current = na, nb, candidate
    return a, b


def choose_c(sweep):
    """Best cross-validated AUC; of equal ones the weakest regularisation
    (largest C), which keeps the fitted probabilities from being squashed."""
    return max(sweep, key=lambda r: (-1.0 if np.isnan(r["auc"]) else round(r["auc"], 12), r["C"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--labels", required=True)
    ap.add_argument("--cache-dir", required=True)
    ap.add_argument("--out", default="vuzaviz_probe.json")
    ap.add_argument("--blend-probe", type=float, default=0.85)
    ap.add_argument("--include-partial", action="store_true")
    ap.add_argument("--pos-dir", action="append", default=[])
    ap.add_argument("--neg-dir", action="append", default=[])
    ap.add_argument("--captioned", action="append", default=[])
    ap.add_argument("--eval-split", default="eval_split.json")
    ap.add_argument("--json-out")
    args = ap.parse_args()

    skip, split_record = held_out(args.eval_split)
    samples = []
    try:
        labels = tc.read_labels(args.labels)
    except tc.StepError as exc:  # the image folders alone may still be enough
        print(f"warning: {exc}", file=sys.stderr)
        labels = {}
    for name, label in labels.items():
        if name in skip:
            continue
        if label == "petrified" or (label == "partial" and args.include_partial):
            y = 1
        elif label == "normal":
            y = 0
        else:
            continue
        path = tc.cache_path(args.cache_dir, name)
        if path is not None:
            samples.append((path, y))
    for folder in args.pos_dir + args.captioned:
        samples += [(p, 1) for p in tc.folder_images(folder)]
    for folder in args.neg_dir:
        samples += [(p, 0) for p in tc.folder_images(folder)]
    print(f"{len(samples)} labelled images ({len(skip)} held out for testing)", flush=True)

    rows, ys = [], []
    skipped = tc.Skipped()
    for i, (path, y) in enumerate(samples, 1):
        try:
            row = tc.features(path)
        except Exception as exc:  # a missing or broken image is skipped, not fatal
            skipped.add(path, exc)
            continue
        if row is not None:
            rows.append(row)
            ys.append(y)
        if i % 25 == 0 or i == len(samples):
            sys.stdout.write(f"\rreading images {i}/{len(samples)}")
            sys.stdout.flush()
    print(flush=True)
    skipped.report()
    y = np.array(ys, dtype=np.float64)
    n_pos, n_neg = int(y.sum()), int(len(y) - y.sum())
    if n_pos < 2 or n_neg < 2:
        raise tc.StepError(f"need at least 2 petrified and 2 normal images (have {n_pos} and {n_neg})")

    x = np.array(rows, dtype=np.float64)
    mean, scale = x.mean(axis=0), x.std(axis=0)
    scale[scale == 0] = 1.0
    xs = (x - mean) / scale

    sweep, oof = [], {}
    for c in C_GRID:
        a, p, scores = cross_validate(xs, y, c)
        sweep.append({"C": c, "auc": a, "ap": p})
        oof[c] = scores
        print(f"C={c:g}: AUC {a:.4f}, avg precision {p:.4f}", flush=True)
    best = choose_c(sweep)
    w, b = fit(xs, y, best["C"])

    # The probabilities the worker reports are calibrated on the folds: the
    # sigmoid is folded into the coefficients, so the worker needs nothing new.
    z = oof[best["C"]]
    seen = ~np.isnan(z)
    calibration = None
    pa, pb = 1.0, 0.0
    if seen.any() and len(np.unique(y[seen])) == 2:
        pa, pb = platt(z[seen], y[seen])
        if pa > 0 and math.isfinite(pa) and math.isfinite(pb):
            calibration = {"method": "platt", "a": pa, "b": pb}
            w, b = pa * w, pa * b + pb
        else:
            pa, pb = 1.0, 0.0
    # "Tune score mix" weighs the detector on these: each image's probability
    # from the fold that did not train on it, calibrated as the detector is,
    # beside its heuristic. Measured on the training images themselves, the
    # detector would always look better than it is.
    oof_prob = 1.0 / (1.0 + np.exp(-np.clip(pa * z[seen] + pb, -30, 30)))
    out_of_fold = {"y": y[seen].astype(int).tolist(), "probe": oof_prob.tolist(),
                   "heuristic": x[seen, tc.HEURISTIC_COLUMN].tolist()}
    if calibration is None:
        print("warning: the cross-validation folds gave no calibration; probabilities left uncalibrated",
              file=sys.stderr, flush=True)

    blend = min(1.0, max(0.0, args.blend_probe))
    probe = {
        "clip_id": worker.SCORER_ID,
        "kind": "pixel_probe",
        "features": worker.PROBE_SCALARS + worker.PROBE_COMPONENTS,
        "mean": mean.tolist(),
        "scale": scale.tolist(),
        "coef": w.tolist(),
        "intercept": float(b),
        "C": best["C"],
        "calibration": calibration,
        "cv_auc": None if np.isnan(best["auc"]) else best["auc"],
        "n_pos": n_pos,
        "n_neg": n_neg,
        "blend": {"probe": blend, "heuristic": 1.0 - blend},
        "eval_split": split_record,
        "out_of_fold": out_of_fold,
    }
    tc.write_json_atomic(args.out, probe)
    print(f"saved detector to {args.out} (best C {best['C']:g}, AUC {best['auc']:.4f})", flush=True)

    if args.json_out:
        tc.write_json_atomic(args.json_out, {
            "kind": "probe", "cv_auc": best["auc"], "cv_ap": best["ap"], "n_pos": n_pos,
            "n_neg": n_neg, "C": best["C"], "calibration": calibration, "dim": int(x.shape[1]), "out": args.out,
            "held_out": len(skip), "eval_split": split_record, "sweep": sweep,
        })
    return 0


if __name__ == "__main__":
    tc.run(main)
