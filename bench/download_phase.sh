#!/usr/bin/env bash
# The download phase of a scrape run against Debian's gallery-dl and curl on
# one fake Kemono archive, on several shapes (100 to 300 images of 64 to 512
# KiB, PNG and JPEG, one and several listing pages): medians and the
# image-rate ratios to the last reply and to `finished` (targets >= 2x
# gallery-dl, >= 0.5x curl), and the whole run with the default page pacing
# on a five-page creator. GF_BENCH_SHAPES=1,3 runs those shapes alone.
# gallery-dl is the baseline only: it is installed here, never by the set-up
# scripts. GF_BENCH_BEFORE=<another build of bin/gleanfold>
# measures that build in the same alternation (before and after a change).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
ensure_packages curl
# Without gallery-dl the shapes are measured against curl alone, and say so.
ensure_packages gallery-dl || echo "download_phase: gallery-dl is not installable from Debian here: skipped" >&2
BIN="${GF_BUILD_DIR:-build}/bin/gleanfold"
[ -x "$BIN" ] || { echo "download_phase: $BIN not built" >&2; exit 1; }
exec python3 bench/download_phase.py "$BIN" "${GF_BENCH_RUNS:-5}"
