#!/usr/bin/env bash
# The library listing through HTTP on a 100,000-item catalog: the catalog
# bench builds the catalog (and prints the direct-call figures), then the
# program serves it and wrk asks GET /library/items with 8 connections for the
# unfiltered, tag, text and deep-offset pages. Targets: p50 <= 20 ms (60 ms at
# offset 90,000) and no request slower than 5x the direct call.
# GF_BENCH_CATALOG names a catalog to reuse (built there when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${GF_BUILD_DIR:-build}"
DURATION="${GF_BENCH_SECONDS:-5}"

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "library_http.sh: $tool is missing (apt-get install wrk curl)"; exit 1; }
done
program="$BUILD_DIR/bin/gleanfold"
[ -x "$program" ] || { echo "library_http.sh: $program is not built"; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/cache"

catalog="${GF_BENCH_CATALOG:-$work/catalog.db}"
if [ ! -f "$catalog" ]; then
  echo "-- direct catalog calls (bench-store_catalog):"
  "$BUILD_DIR/bench/bench-store_catalog" --keep "$catalog" | sed -u 's/^/   /'
fi

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
GF_HOME="$work/home" OPEN_BROWSER=false BIND_ADDR="127.0.0.1:$port" CATALOG_DB="$catalog" \
  "$program" > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fs -o /dev/null -H "Host: localhost" "http://127.0.0.1:$port/api/health" && break
  sleep 0.1
done

echo "-- GET /library/items through HTTP, wrk -t2 -c8 -d${DURATION}s:"
printf '   %-34s %10s %10s %10s %10s\n' "page" "req/s" "p50 ms" "p99 ms" "max ms"
run() {
  local name="$1" target="$2"
  wrk -t1 -c2 -d1s -H "Host: localhost" "http://127.0.0.1:$port$target" > /dev/null
  wrk -t2 -c8 -d"${DURATION}s" --latency -H "Host: localhost" "http://127.0.0.1:$port$target" > "$work/wrk.txt"
  python3 - "$name" "$work/wrk.txt" <<'PY'
import re, sys
name, text = sys.argv[1], open(sys.argv[2]).read()
def ms(pattern):
    m = re.search(pattern, text)
    v = re.match(r"([\d.]+)(us|ms|s|m)$", m.group(1)) if m else None
    if not v:
        return "n/a"
    return f"{float(v.group(1)) * {'us': 0.001, 'ms': 1.0, 's': 1000.0, 'm': 60000.0}[v.group(2)]:.2f}"
rps = re.search(r"Requests/sec:\s+(\S+)", text)
rps = rps.group(1) if rps else "n/a"
p50, p99, top = ms(r"50%\s+(\S+)"), ms(r"99%\s+(\S+)"), ms(r"Latency\s+\S+\s+\S+\s+(\S+)")
print(f"   {name:34} {rps:>10} {p50:>10} {p99:>10} {top:>10}")
PY
}
run "unfiltered" "/library/items"
run "tag filter" "/library/items?tag=tag42"
run "text filter" "/library/items?q=artist42%22"
run "offset 90000" "/library/items?offset=90000"
run "tag counts, all kinds" "/library/tags"
run "statistics" "/library/stats"
