#!/usr/bin/env python3
"""Gleanfold "Tune score mix" step: the weight of the detector against the
simple check.

The blended score of an image is w * p + (1 - w) * h, where p is the trained
detector's probability (the probe file, --probe) and h the worker's
vuzaviz_heuristic. The detector is measured only on images it was not
trained on:

  out_of_fold  the probe file's "out_of_fold" scores: each training image's
               probability from the cross-validation fold that did not see
               it, beside its heuristic (written by "Train detector");
  test_split   for a probe file without them, the test side of the split
               (--eval-split), refused when the detector was not trained
               with that split held out.

--captioned folders are accepted for the page's sake and ignored: they are
training material. For each w from 0 to 1 in steps of 0.05 the step
measures the AUC, the cut-off of best F1 (0 to 1 in steps of 0.01, middle of
equal ones), its F1, and the best recall at a cut-off whose precision
reaches --target-precision (default 0.9). The weight of highest AUC wins
(ties: higher F1, then the weight nearest the probe file's current one, so
a re-run without gain changes nothing), with its cut-off of best F1. The detector file is checked by the
worker's own rule first: one the worker would not use is refused.

Outputs: the probe file gets "blend" {"probe": w, "heuristic": 1 - w} and
"threshold" (the winning cut-off), rewritten in place; the step summary
(--json-out) has kind "blend", best_f1 {w, f1, thr, auc, recall_at_p},
measured_on ("out_of_fold" or "test_split") with measured_on_text (a
sentence for the page), n_test (the images the mix was measured on),
n_pos, n_neg, target_precision, probe and the sweep rows {w, f1, auc, thr,
recall_at_p}.
"""

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_common as tc  # noqa: E402

WEIGHTS = [round(i * 0.05, 2) for i in range(21)]


def out_of_fold(probe):
    """(y, p, h) arrays of the probe file's out-of-fold scores, or None."""
    oof = probe.data.get("out_of_fold")
    if not isinstance(oof, dict):
        return None
    cols = [oof.get(k) for k in ("y", "probe", "heuristic")]
    if not all(isinstance(c, list) for c in cols) or len({len(c) for c in cols}) != 1 or not cols[0]:
        return None
    try:
        y, p, h = (np.asarray(c, dtype=np.float64) for c in cols)
    except (TypeError, ValueError):
        return None
    if not all(np.isfinite(a).all() for a in (y, p, h)) or not np.isin(y, (0.0, 1.0)).all():
        return None
    return y, p, h


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--probe", default="vuzaviz_probe.json")
    ap.add_argument("--cache-dir", required=True)
    ap.add_argument("--eval-split", default="eval_split.json")
    ap.add_argument("--target-precision", type=float, default=0.9)
    ap.add_argument("--captioned", action="append", default=[])
    ap.add_argument("--json-out")
    args = ap.parse_args()

    probe = tc.load_probe(args.probe)
    if args.captioned:
        print("note: --captioned folders are training material and are not measured on", flush=True)
    scored = out_of_fold(probe)
    if scored is not None:
        y, p, h = scored
        measured_on = "out_of_fold"
        text = (f"out-of-fold detector scores of {len(y)} training images "
                "(each scored by a detector that did not train on it)")
    else:
        print(f"the detector {args.probe} carries no out-of-fold scores; measuring on the test images",
              flush=True)
        split = tc.read_split(args.eval_split)
        tc.check_held_out(probe, split, args.eval_split)
        y, p, h = tc.score_samples(tc.split_samples(split, "test", args.cache_dir), probe)
        measured_on = "test_split"
        text = f"{len(y)} set-aside test images"
    print(f"tuning on {text}", flush=True)

    n_pos, n_neg = int(y.sum()), int(len(y) - y.sum())
    if n_pos < 1 or n_neg < 1:
        raise tc.StepError(f"need petrified and normal images to measure on (have {n_pos} and {n_neg})")

    sweep = []
    for w in WEIGHTS:
        s = w * p + (1.0 - w) * h
        best = tc.best_f1(y, s)
        row = {"w": w, "f1": best["f1"], "auc": tc.auc(y, s), "thr": best["thr"],
               "recall_at_p": tc.recall_at_precision(y, s, args.target_precision)}
        sweep.append(row)
        print(f"w={w:.2f}: F1 {row['f1']:.3f} at cut-off {row['thr']:.2f}, AUC {row['auc']:.4f}, "
              f"recall at precision {args.target_precision:g} {row['recall_at_p']:.3f}", flush=True)
    # The weight that ranks best wins; the cut-off is then the one of best F1
    # at that weight. Choosing the weight by best F1 as well would pick the
    # weight whose scores offer the most cut-offs to fit noise with.
    auc_key = lambda r: -1.0 if math.isnan(r["auc"]) else round(r["auc"], 9)  # noqa: E731
    current = probe.weight
    chosen = max(sweep, key=lambda r: (auc_key(r), round(r["f1"], 12), -abs(r["w"] - current)))

    data = probe.data
    data["blend"] = {"probe": chosen["w"], "heuristic": round(1.0 - chosen["w"], 2)}
    data["threshold"] = chosen["thr"]
    tc.write_json_atomic(args.probe, data)
    print(f"saved mix to {args.probe}: detector weight {chosen['w']:.2f}, cut-off {chosen['thr']:.2f} "
          f"(F1 {chosen['f1']:.3f}, measured on {text})", flush=True)

    if args.json_out:
        tc.write_json_atomic(args.json_out, {
            "kind": "blend", "best_f1": dict(chosen), "measured_on": measured_on, "measured_on_text": text,
            "n_test": len(y), "n_pos": n_pos, "n_neg": n_neg, "target_precision": args.target_precision,
            "probe": args.probe, "sweep": sweep,
        })
    return 0


if __name__ == "__main__":
    tc.run(main)
