#!/usr/bin/env bash
# Requests per second of the server against nginx, side by side, serving the
# same bytes from the same folder: GET /api/health (nginx answers the same JSON
# from a file) and GET /cache/<256 KiB jpg>. Targets: at least 1.0 of nginx for
# the JSON reply and 0.9 for the file. The two sides take turns over several
# rounds (GF_BENCH_ROUNDS) and the medians are printed, so a load change on a
# shared machine does not land on one side only. GF_BENCH_BASELINE=<program>
# runs a second build (an older commit, say) as a third side in the same
# rounds, so a regression shows against the same nginx figures. Then the CPU
# each server spends per request on one pinned core (health and a 100 KiB
# file; target for health: at most 1.2 of nginx's).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${GF_BUILD_DIR:-build}"
DURATION="${GF_BENCH_SECONDS:-5}"
CONNECTIONS="${GF_BENCH_CONNECTIONS:-32}"
THREADS="${GF_BENCH_THREADS:-2}"
ROUNDS="${GF_BENCH_ROUNDS:-3}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http_server.sh: $tool is missing (apt-get install wrk nginx-light curl)"; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx workers run as an unprivileged user
home="$work/home"
mkdir -p "$home/cache" "$work/nginx"
printf '{"ok":true,"version":"1.0.0"}' > "$work/health.json"
chmod -R a+rX "$work"
python3 - "$home/cache/bench.jpg" "$home/cache/bench100.jpg" <<'PY'
import os, sys
for path, size in ((sys.argv[1], 256 * 1024), (sys.argv[2], 100 * 1024)):
    open(path, "wb").write(b"\xff\xd8\xff\xe0" + os.urandom(size - 6) + b"\xff\xd9")
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
ours_port="$(free_port)"
nginx_port="$(free_port)"
base_port="$(free_port)"
BASELINE="${GF_BENCH_BASELINE:-}"

wait_up() {
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$1/api/health" && return 0
    sleep 0.1
  done
  echo "http_server.sh: nothing answers on port $1"; exit 1
}

program="$BUILD_DIR/bin/gleanfold"
if [ -x "$program" ]; then label="gleanfold"; else label="bench-http_serve"; fi
# start_ours <port> <home folder> [command the server runs under...]
start_ours() {
  local port="$1" h="$2"
  shift 2
  mkdir -p "$h"
  if [ -x "$program" ]; then
    GF_HOME="$h" OPEN_BROWSER=false BIND_ADDR="127.0.0.1:$port" CACHE_DIR="$home/cache" \
      "$@" "$program" > "$h.log" 2>&1 &
  else
    "$@" "$BUILD_DIR/bench/bench-http_serve" --serve "$port" "$home/cache" > "$h.log" 2>&1 &
  fi
  pids+=($!)
}
start_ours "$ours_port" "$home"

if [ -n "$BASELINE" ]; then
  mkdir -p "$work/basehome"
  GF_HOME="$work/basehome" OPEN_BROWSER=false BIND_ADDR="127.0.0.1:$base_port" CACHE_DIR="$home/cache" \
    "$BASELINE" > "$work/base.log" 2>&1 &
  pids+=($!)
fi

# nginx_conf <folder> <workers> <port>
nginx_conf() {
  mkdir -p "$1"
  cat > "$1/nginx.conf" <<CONF
worker_processes $2;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  # Descriptors kept open, as ours keeps the files it served last.
  open_file_cache max=64 inactive=60s;
  open_file_cache_valid 60s;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$3;
    location = /api/health { default_type application/json; alias $work/health.json; }
    location /cache/ { alias $home/cache/; }
  }
}
CONF
}
nginx_conf "$work/nginx" "$(nproc)" "$nginx_port"
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)

wait_up "$ours_port"
wait_up "$nginx_port"
[ -z "$BASELINE" ] || wait_up "$base_port"

rps() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" -H "Host: localhost" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
# Each side gets one warm-up second first.
measure() {
  wrk -t1 -c4 -d1s -H "Host: localhost" "$1" > /dev/null
  rps "$1"
}

median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.2f}")' "$@"; }
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
# alternate <round> <a> <b>: runs both, a first in odd rounds and b first in even ones
alternate() { if (( $1 % 2 )); then "$2"; "$3"; else "$3"; "$2"; fi; }
declare -a jo jn fo fn jr fr jb fb jbr fbr
ours_health() { jo+=("$(measure "http://127.0.0.1:$ours_port/api/health")"); }
nginx_health() { jn+=("$(measure "http://127.0.0.1:$nginx_port/api/health")"); }
ours_file() { fo+=("$(measure "http://127.0.0.1:$ours_port/cache/bench.jpg")"); }
nginx_file() { fn+=("$(measure "http://127.0.0.1:$nginx_port/cache/bench.jpg")"); }
for r in $(seq 1 "$ROUNDS"); do
  if [ -n "$BASELINE" ] && (( r % 2 == 0 )); then
    jb+=("$(measure "http://127.0.0.1:$base_port/api/health")"); fb+=("$(measure "http://127.0.0.1:$base_port/cache/bench.jpg")")
  fi
  alternate "$r" ours_health nginx_health
  alternate "$r" ours_file nginx_file
  if [ -n "$BASELINE" ] && (( r % 2 )); then
    jb+=("$(measure "http://127.0.0.1:$base_port/api/health")"); fb+=("$(measure "http://127.0.0.1:$base_port/cache/bench.jpg")")
  fi
  jr+=("$(ratio "${jo[-1]}" "${jn[-1]}")"); fr+=("$(ratio "${fo[-1]}" "${fn[-1]}")")
  if [ -n "$BASELINE" ]; then
    jbr+=("$(ratio "${jb[-1]}" "${jn[-1]}")"); fbr+=("$(ratio "${fb[-1]}" "${fn[-1]}")")
  fi
done
echo "server under test: $label; wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s; nginx workers: $(nproc); medians of $ROUNDS rounds"
printf '%-28s %12s %12s %8s %8s  %s\n' "request" "ours req/s" "nginx req/s" "ratio" "target" "ratio per round"
printf '%-28s %12s %12s %8s %8s  %s\n' "GET /api/health" "$(median "${jo[@]}")" "$(median "${jn[@]}")" "$(median "${jr[@]}")" "1.00" "${jr[*]}"
printf '%-28s %12s %12s %8s %8s  %s\n' "GET /cache/bench.jpg 256K" "$(median "${fo[@]}")" "$(median "${fn[@]}")" "$(median "${fr[@]}")" "0.90" "${fr[*]}"
if [ -n "$BASELINE" ]; then
  printf '%-28s %12s %12s %8s %8s  %s\n' "baseline GET /api/health" "$(median "${jb[@]}")" "$(median "${jn[@]}")" "$(median "${jbr[@]}")" "" "${jbr[*]}"
  printf '%-28s %12s %12s %8s %8s  %s\n' "baseline GET /cache 256K" "$(median "${fb[@]}")" "$(median "${fn[@]}")" "$(median "${fbr[@]}")" "" "${fbr[*]}"
  echo "baseline program: $BASELINE"
fi

# CPU per request on one core: each server alone on core SERVER_CORE (nginx
# with one worker, ours with all its threads), wrk on other cores, one side
# after the other in every round. The figure is the server's utime + stime
# from /proc over the run divided by the requests wrk counted, so it does not
# depend on how much of the core the machine's other work left it.
SERVER_CORE="${GF_BENCH_SERVER_CORE:-0}"
CLIENT_CORES="${GF_BENCH_CLIENT_CORES:-1,2}"
pinned_ours_port="$(free_port)"
pinned_nginx_port="$(free_port)"
start_ours "$pinned_ours_port" "$work/pinned" taskset -c "$SERVER_CORE"
pinned_ours=$!
nginx_conf "$work/nginx1" 1 "$pinned_nginx_port"
taskset -c "$SERVER_CORE" nginx -p "$work/nginx1" -e "$work/nginx1/error.log" -c "$work/nginx1/nginx.conf" &
pids+=($!)
pinned_nginx=$!
wait_up "$pinned_ours_port"
wait_up "$pinned_nginx_port"
hz="$(getconf CLK_TCK)"

ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
# us_per_request <url> <pid>...
us_per_request() {
  local url="$1"
  shift
  taskset -c "$CLIENT_CORES" wrk -t1 -c4 -d1s -H "Host: localhost" "$url" > /dev/null
  local before n after
  before="$(ticks "$@")"
  n="$(taskset -c "$CLIENT_CORES" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" -H "Host: localhost" "$url" | awk '/ requests in / {print $1}')"
  after="$(ticks "$@")"
  python3 -c "print(f'{($after - $before) * 1e6 / $hz / $n:.2f}')"
}
nginx_pids() { echo "$pinned_nginx $(pgrep -P "$pinned_nginx" | tr '\n' ' ')"; }
declare -a cjo cjn cjr cfo cfn cfr
cpu_ours_health() { cjo+=("$(us_per_request "http://127.0.0.1:$pinned_ours_port/api/health" "$pinned_ours")"); }
cpu_nginx_health() { cjn+=("$(us_per_request "http://127.0.0.1:$pinned_nginx_port/api/health" $(nginx_pids))"); }
cpu_ours_file() { cfo+=("$(us_per_request "http://127.0.0.1:$pinned_ours_port/cache/bench100.jpg" "$pinned_ours")"); }
cpu_nginx_file() { cfn+=("$(us_per_request "http://127.0.0.1:$pinned_nginx_port/cache/bench100.jpg" $(nginx_pids))"); }
for r in $(seq 1 "$ROUNDS"); do
  alternate "$r" cpu_ours_health cpu_nginx_health
  alternate "$r" cpu_ours_file cpu_nginx_file
  cjr+=("$(ratio "${cjo[-1]}" "${cjn[-1]}")"); cfr+=("$(ratio "${cfo[-1]}" "${cfn[-1]}")")
done
echo "CPU per request, each server pinned to core $SERVER_CORE, wrk -t2 -c$CONNECTIONS on cores $CLIENT_CORES; medians of $ROUNDS rounds (lower is better)"
printf '%-28s %12s %12s %8s %8s  %s\n' "request" "ours us" "nginx us" "ratio" "target" "ratio per round"
printf '%-28s %12s %12s %8s %8s  %s\n' "GET /api/health" "$(median "${cjo[@]}")" "$(median "${cjn[@]}")" "$(median "${cjr[@]}")" "<=1.20" "${cjr[*]}"
printf '%-28s %12s %12s %8s %8s  %s\n' "GET /cache/bench100.jpg" "$(median "${cfo[@]}")" "$(median "${cfn[@]}")" "$(median "${cfr[@]}")" "" "${cfr[*]}"
