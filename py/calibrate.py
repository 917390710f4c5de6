#!/usr/bin/env python3
"""Gleanfold "Calibrate heuristic" step: the cut-off of the simple check.

Scores every image labelled "petrified" or "normal" in the label file (the
first argument; latest label wins) with the worker's vuzaviz_heuristic and
picks the cut-off from 0 to 1 in steps of 0.01 with the highest F1 (of equal
ones the middle one). Images on the test side of eval_split.json in the working
folder (the app folder), when that file exists, are left out so that "Test
accuracy" stays honest.

Output (--save, default vuzaviz_calibration.json in the working folder):
{"vuzaviz_threshold", "f1", "precision", "recall", "tp", "fp", "fn", "tn",
"auc", "n_pos", "n_neg", "scorer", "labels_file"}. No step summary is written
(the program passes no result path).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_common as tc  # noqa: E402

SPLIT_FILE = "eval_split.json"


def held_out():
    """The test side of the split; none without a split file, and a broken
    one stops the step rather than calibrating on the test images."""
    if not os.path.exists(SPLIT_FILE):
        return set()
    return {t for t in tc.read_split(SPLIT_FILE)["test"] if isinstance(t, str)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("labels")
    ap.add_argument("--cache-dir", required=True)
    ap.add_argument("--save", default="vuzaviz_calibration.json")
    args = ap.parse_args()

    skip = held_out()
    labels = tc.binary_labels(tc.read_labels(args.labels))
    samples = []
    for name, y in sorted(labels.items()):
        path = tc.cache_path(args.cache_dir, name) if name not in skip else None
        if path is not None:
            samples.append((path, y))
    print(f"calibrating on {len(samples)} labelled images ({len(skip)} held out for testing)", flush=True)

    y, h = tc.heuristic_scores(samples)
    n_pos, n_neg = int(y.sum()), int(len(y) - y.sum())
    if n_pos < 1 or n_neg < 1:
        raise tc.StepError(f"need at least 1 petrified and 1 normal image in the cache (have {n_pos} and {n_neg})")

    best = tc.best_f1(y, h)
    result = {
        "vuzaviz_threshold": best["thr"], "f1": best["f1"], "precision": best["precision"],
        "recall": best["recall"], "tp": best["tp"], "fp": best["fp"], "fn": best["fn"], "tn": best["tn"],
        "auc": tc.auc(y, h), "n_pos": n_pos, "n_neg": n_neg, "scorer": tc.SCORER_ID, "labels_file": args.labels,
    }
    tc.write_json_atomic(args.save, result, indent=2)
    print(f"cut-off {best['thr']:.2f}: F1 {best['f1']:.3f}, precision {best['precision']:.3f}, "
          f"recall {best['recall']:.3f}", flush=True)
    print(f"saved cut-off to {args.save}", flush=True)
    return 0


if __name__ == "__main__":
    tc.run(main)
