#!/usr/bin/env bash
# Requests per second of the server against nginx, side by side, serving the
# same bytes from the same folder: GET /api/health (nginx answers the same JSON
# from a file) and GET /cache/<256 KiB jpg>. Targets: at least 1.0 of nginx for
# the JSON reply and 0.9 for the file. The two sides take turns over several
# rounds (GF_BENCH_ROUNDS) and the medians are printed, so a load change on a
# shared machine does not land on one side only. GF_BENCH_BASELINE=<program>
# runs a second build (an older commit, say) as a third side in the same
# rounds, so a regression shows against the same nginx figures.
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
python3 - "$home/cache/bench.jpg" <<'PY'
import os, sys
data = b"\xff\xd8\xff\xe0" + os.urandom(256 * 1024 - 6) + b"\xff\xd9"
open(sys.argv[1], "wb").write(data)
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
if [ -x "$program" ]; then
  GF_HOME="$home" OPEN_BROWSER=false BIND_ADDR="127.0.0.1:$ours_port" CACHE_DIR="$home/cache" \
    "$program" > "$work/ours.log" 2>&1 &
  pids+=($!)
  label="gleanfold"
else
  "$BUILD_DIR/bench/bench-http_serve" --serve "$ours_port" "$home/cache" > "$work/ours.log" 2>&1 &
  pids+=($!)
  label="bench-http_serve"
fi

if [ -n "$BASELINE" ]; then
  mkdir -p "$work/basehome"
  GF_HOME="$work/basehome" OPEN_BROWSER=false BIND_ADDR="127.0.0.1:$base_port" CACHE_DIR="$home/cache" \
    "$BASELINE" > "$work/base.log" 2>&1 &
  pids+=($!)
fi

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health { default_type application/json; alias $work/health.json; }
    location /cache/ { alias $home/cache/; }
  }
}
CONF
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
declare -a jo jn fo fn jr fr jb fb jbr fbr
for r in $(seq 1 "$ROUNDS"); do
  if [ -n "$BASELINE" ] && (( r % 2 == 0 )); then
    jb+=("$(measure "http://127.0.0.1:$base_port/api/health")"); fb+=("$(measure "http://127.0.0.1:$base_port/cache/bench.jpg")")
  fi
  if (( r % 2 )); then
    jo+=("$(measure "http://127.0.0.1:$ours_port/api/health")"); jn+=("$(measure "http://127.0.0.1:$nginx_port/api/health")")
    fo+=("$(measure "http://127.0.0.1:$ours_port/cache/bench.jpg")"); fn+=("$(measure "http://127.0.0.1:$nginx_port/cache/bench.jpg")")
  else
    jn+=("$(measure "http://127.0.0.1:$nginx_port/api/health")"); jo+=("$(measure "http://127.0.0.1:$ours_port/api/health")")
    fn+=("$(measure "http://127.0.0.1:$nginx_port/cache/bench.jpg")"); fo+=("$(measure "http://127.0.0.1:$ours_port/cache/bench.jpg")")
  fi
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
