#!/usr/bin/env bash
# A 2,000-item AI-filter run with the real scoring worker against the same
# run with classify off, alternating, and where the classify time goes (see
# classify_run.py).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${GF_BUILD_DIR:-build}/bin/gleanfold"
[ -x "$BIN" ] || { echo "classify_run: $BIN not built" >&2; exit 1; }
exec /usr/bin/python3 bench/classify_run.py "$BIN" "${GF_BENCH_RUNS:-3}"
