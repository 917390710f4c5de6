#!/usr/bin/env python3
"""Gleanfold "Set aside test images" step: a fixed held-out test split.

Every file labelled "petrified" or "normal" in the label file (latest label
wins) that exists in the image cache goes to the test split when the first
32 bits of the SHA-256 of its bytes, read as a fraction of 2^32, fall below
TEST_FRACTION. The split therefore depends only on the image contents: running
the step again, or after more labelling, keeps every image on its side. A
class with at least two images but none drawn for testing gets its
lowest-hash image moved to the test side, so the test split can measure both
kinds of mistake.

Output (--out, default eval_split.json in the working folder, the app
folder): {"test": [files], "train": [files], "labels": {file: label},
"meta": {...}}. "labels" carries the labels of both sides, because the
"Tune score mix" and "Test accuracy" steps read their labels from this file.
No step summary is written (the program passes no result path).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_common as tc  # noqa: E402

TEST_FRACTION = 0.2


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--labels", required=True)
    ap.add_argument("--cache-dir", required=True)
    ap.add_argument("--out", default="eval_split.json")
    args = ap.parse_args()

    labels = tc.binary_labels(tc.read_labels(args.labels))
    print(f"{len(labels)} images labelled petrified or normal", flush=True)

    drawn = {}  # file -> hash fraction
    missing = 0
    for name in sorted(labels):
        path = tc.cache_path(args.cache_dir, name)
        if path is None:
            continue
        try:
            digest = tc.file_digest(path)
        except OSError:
            missing += 1
            continue
        drawn[name] = int(digest[:8], 16) / 2.0 ** 32
    if missing:
        print(f"{missing} labelled images are not in the cache and were left out", flush=True)
    if not drawn:
        raise tc.StepError(f"no labelled image was found in {args.cache_dir}")

    test = {n for n, h in drawn.items() if h < TEST_FRACTION}
    for y in (1, 0):
        members = sorted((h, n) for n, h in drawn.items() if labels[n] == y)
        if len(members) >= 2 and not any(n in test for _, n in members):
            test.add(members[0][1])

    train = sorted(set(drawn) - test)
    test = sorted(test)
    n_pos_test = sum(labels[n] for n in test)
    split = {
        "test": test,
        "train": train,
        "labels": {n: (tc.POSITIVE if labels[n] else tc.NEGATIVE) for n in sorted(drawn)},
        "meta": {
            "method": "sha256 of the image bytes",
            "test_fraction": TEST_FRACTION,
            "n_train": len(train),
            "n_test": len(test),
            "n_test_petrified": n_pos_test,
            "n_test_normal": len(test) - n_pos_test,
            "labels_file": args.labels,
            "created": int(time.time()),
        },
    }
    tc.write_json_atomic(args.out, split, indent=1)
    print(f"set aside {len(test)} test images ({n_pos_test} petrified, {len(test) - n_pos_test} normal); "
          f"{len(train)} remain for training", flush=True)
    print(f"saved split to {args.out}", flush=True)
    return 0


if __name__ == "__main__":
    tc.run(main)
