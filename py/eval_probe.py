#!/usr/bin/env python3
"""Gleanfold "Test accuracy" step: the detector and its mix on the test images.

Scores every image of the test side of the split (--eval-split, written by
"Set aside test images"; none of them were trained on) with the probe file
(--probe), once the worker's own rule accepts the file and the split's
digest matches the one the detector recorded when it was trained (else the
step fails: the detector has seen these images): the detector probability p, the worker's
vuzaviz_heuristic h, and the blended score w * p + (1 - w) * h with the
probe file's own "blend" weight w (0.85 when it has none). --captioned
folders are accepted for the page's sake and ignored: they are training
material, not held-out images.

Reported (--json-out, kind "eval"):
  blended      AUC and, at the cut-off --op-threshold (else the probe file's
               "threshold", else 0.5): tp, fp, fn, tn, precision, recall, F1
  probe_only, heuristic_only   the AUC of each score on its own
  best_f1      the cut-off of highest F1 on these images, with its numbers
  at_target_precision  the lowest cut-off whose precision reaches
               --target-precision (default 0.9), or null
  sweep        cut-offs 0 to 1 in steps of 0.02: thr, precision, recall, f1
  roc          ROC points {fpr, tpr} of the blended score, one per cut-off
  n_test, n_pos, n_neg, probe_weight, threshold, probe
Nothing else is written.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_common as tc  # noqa: E402

SWEEP_STEP = 0.02


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--probe", default="vuzaviz_probe.json")
    ap.add_argument("--cache-dir", required=True)
    ap.add_argument("--eval-split", default="eval_split.json")
    ap.add_argument("--target-precision", type=float, default=0.9)
    ap.add_argument("--op-threshold", type=float)
    ap.add_argument("--captioned", action="append", default=[])
    ap.add_argument("--json-out")
    args = ap.parse_args()

    probe = tc.load_probe(args.probe)
    split = tc.read_split(args.eval_split)
    tc.check_held_out(probe, split, args.eval_split)
    samples = tc.split_samples(split, "test", args.cache_dir)
    if not samples:
        raise tc.StepError(f"the test split {args.eval_split} holds no labelled images; "
                           "label more images and run \"Set aside test images\" again")
    print(f"testing on {len(samples)} set-aside images", flush=True)

    y, p, h = tc.score_samples(samples, probe)
    n_pos, n_neg = int(y.sum()), int(len(y) - y.sum())
    if not len(y):
        raise tc.StepError("none of the test images could be read from the cache")
    print(f"tested on {n_pos} petrified and {n_neg} normal images", flush=True)
    if min(n_pos, n_neg) < tc.FEW_TEST_IMAGES:
        print(f"warning: fewer than {tc.FEW_TEST_IMAGES} test images of a kind ({n_pos} petrified, {n_neg} normal): "
              "the figures below can change a lot with a few more; label more images and run "
              "\"Set aside test images\" again", file=sys.stderr, flush=True)
    w = probe.weight
    s = w * p + (1.0 - w) * h
    thr = args.op_threshold
    if thr is None:
        saved = probe.data.get("threshold")
        ok = isinstance(saved, (int, float)) and not isinstance(saved, bool) and 0.0 <= saved <= 1.0
        thr = float(saved) if ok else 0.5

    blended = dict(tc.confusion(y, s, thr), auc=tc.auc(y, s), threshold=thr)
    grid = tc.thresholds(SWEEP_STEP)
    sweep, roc, target = [], [], None
    for t in grid:
        c = tc.confusion(y, s, t)
        sweep.append({"thr": t, "precision": c["precision"], "recall": c["recall"], "f1": c["f1"]})
        roc.append({"thr": t, "fpr": c["fp"] / n_neg if n_neg else None, "tpr": c["recall"] if n_pos else None})
        if target is None and c["tp"] and c["precision"] >= args.target_precision:
            target = dict(c, thr=t)
    best = tc.best_f1(y, s, grid)

    print(f"AUC {blended['auc']:.4f} (detector alone {tc.auc(y, p):.4f}, simple check alone {tc.auc(y, h):.4f})",
          flush=True)
    print(f"at cut-off {thr:g}: precision {blended['precision']:.3f}, recall {blended['recall']:.3f}, "
          f"F1 {blended['f1']:.3f} ({blended['tp']} caught, {blended['fp']} false alarms, "
          f"{blended['fn']} missed, {blended['tn']} correct normal)", flush=True)
    print(f"best F1 {best['f1']:.3f} at cut-off {best['thr']:.2f}", flush=True)

    if args.json_out:
        tc.write_json_atomic(args.json_out, {
            "kind": "eval", "blended": blended, "probe_only": {"auc": tc.auc(y, p)},
            "heuristic_only": {"auc": tc.auc(y, h)}, "best_f1": best, "at_target_precision": target,
            "target_precision": args.target_precision, "sweep": sweep, "roc": roc, "n_test": len(y),
            "n_pos": n_pos, "n_neg": n_neg, "probe_weight": w, "threshold": thr, "probe": args.probe,
        })
    return 0


if __name__ == "__main__":
    tc.run(main)
