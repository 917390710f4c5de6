#!/usr/bin/env python3
"""Gleanfold "Tune score mix" step: the weight of the detector against the
simple check.

The blended score of an image is w * p + (1 - w) * h, where p is the trained
detector's probability (the probe file, --probe) and h the worker's
vuzaviz_heuristic. For each w from 0 to 1 in steps of 0.05 the step measures,
on the training side of the split (--eval-split; the test images are never
looked at) plus the images of any --captioned folder as positives: the AUC,
the cut-off of best F1 (0 to 1 in steps of 0.01, middle of equal ones), its F1, and the best
recall at a cut-off whose precision reaches --target-precision (default 0.9).
The weight of highest F1 wins (ties: higher AUC, then the weight nearest the
probe file's current one, so a re-run without gain changes nothing).

Outputs: the probe file gets "blend" {"probe": w, "heuristic": 1 - w} and
"threshold" (the winning cut-off), rewritten in place; the step summary
(--json-out) has kind "blend", best_f1 {w, f1, thr, auc, recall_at_p},
n_train, n_test (images kept back for "Test accuracy"), target_precision,
probe and the sweep rows {w, f1, auc, thr, recall_at_p}.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_common as tc  # noqa: E402

WEIGHTS = [round(i * 0.05, 2) for i in range(21)]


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
    split = tc.read_split(args.eval_split)
    samples = tc.split_samples(split, "train", args.cache_dir)
    for folder in args.captioned:
        samples += [(p, 1) for p in tc.folder_images(folder)]
    print(f"tuning on {len(samples)} training images", flush=True)

    y, p, h = tc.score_samples(samples, probe)
    n_pos, n_neg = int(y.sum()), int(len(y) - y.sum())
    if n_pos < 1 or n_neg < 1:
        raise tc.StepError(f"need petrified and normal training images (have {n_pos} and {n_neg})")

    sweep = []
    for w in WEIGHTS:
        s = w * p + (1.0 - w) * h
        best = tc.best_f1(y, s)
        row = {"w": w, "f1": best["f1"], "auc": tc.auc(y, s), "thr": best["thr"],
               "recall_at_p": tc.recall_at_precision(y, s, args.target_precision)}
        sweep.append(row)
        print(f"w={w:.2f}: F1 {row['f1']:.3f} at cut-off {row['thr']:.2f}, AUC {row['auc']:.4f}, "
              f"recall at precision {args.target_precision:g} {row['recall_at_p']:.3f}", flush=True)
    auc_key = lambda r: -1.0 if np.isnan(r["auc"]) else r["auc"]  # noqa: E731
    current = tc.probe_weight(probe)
    chosen = max(sweep, key=lambda r: (round(r["f1"], 12), auc_key(r), -abs(r["w"] - current)))

    probe["blend"] = {"probe": chosen["w"], "heuristic": round(1.0 - chosen["w"], 2)}
    probe["threshold"] = chosen["thr"]
    tc.write_json_atomic(args.probe, probe, indent=2)
    print(f"saved mix to {args.probe}: detector weight {chosen['w']:.2f}, cut-off {chosen['thr']:.2f} "
          f"(F1 {chosen['f1']:.3f})", flush=True)

    if args.json_out:
        tc.write_json_atomic(args.json_out, {
            "kind": "blend", "best_f1": dict(chosen), "n_train": len(y), "n_test": len(split.get("test", [])),
            "n_pos": n_pos, "n_neg": n_neg, "target_precision": args.target_precision, "probe": args.probe,
            "sweep": sweep,
        })
    return 0


if __name__ == "__main__":
    tc.run(main)
