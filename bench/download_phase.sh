#!/usr/bin/env bash
# The download phase of a scrape run against Debian's gallery-dl on one fake
# Kemono archive (40 posts x 5 images of 256 KiB), medians and the image-rate
# ratio (target >= 2x), and the whole run with the default page pacing on a
# five-page creator. gallery-dl is the baseline only: it is installed here,
# never by the set-up scripts. GF_BENCH_BEFORE=<another build of bin/gleanfold>
# measures that build in the same alternation (before and after a change).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
ensure_packages gallery-dl curl
BIN="${GF_BUILD_DIR:-build}/bin/gleanfold"
[ -x "$BIN" ] || { echo "download_phase: $BIN not built" >&2; exit 1; }
exec python3 bench/download_phase.py "$BIN" "${GF_BENCH_RUNS:-5}"
