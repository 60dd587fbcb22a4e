#!/bin/bash
# The HTTP layer against nginx, measured side by side in one run.
#
# 1. Throughput and tail latency of the router's 404 answer: build/web
#    ("404 page not found") and nginx (Debian's, own configuration in a
#    temporary folder, as many worker processes as the service has network
#    threads, answering the same body with the same headers) are each driven
#    by wrk with keep-alive connections, in alternating rounds. Prints
#    requests/s and p99 of every round, the median of each side, and the
#    ratios of the medians.
# 2. Memory per idle connection: a fresh build/web gets IDLE keep-alive
#    connections (each has had one answer, then waits); prints the growth of
#    its resident set divided by IDLE.
#
# Builds nothing: expects build/web and build/http_idle_conns. A benchmark,
# never a test: it asserts nothing.
#
#   bench/http.sh     BENCH_SECONDS=10 BENCH_ROUNDS=3 BENCH_CONNECTIONS=64 BENCH_WRK_THREADS=2
#                     BENCH_IDLE=10000 NGINX_PORT=18080 KW_BUILD_DIR=build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KW_BUILD_DIR:-build}
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
conns=${BENCH_CONNECTIONS:-64}
wrk_threads=${BENCH_WRK_THREADS:-2}
idle=${BENCH_IDLE:-10000}
nginx_port=${NGINX_PORT:-18080}
web_port=8080  # fixed in the service
path=/no/such/page

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http.sh: $tool is missing; run scripts/install-deps" >&2; exit 1; }
done
for bin in "$build/web" "$build/http_idle_conns"; do
  [ -x "$bin" ] || { echo "http.sh: $bin is missing; build it first" >&2; exit 1; }
done
if curl -s -o /dev/null "http://127.0.0.1:$web_port/" 2>/dev/null; then
  echo "http.sh: something already listens on 127.0.0.1:$web_port" >&2
  exit 1
fi

# The service runs as many network threads as cmd/web/settings.h chooses:
# half the cores, between 1 and 4. nginx gets as many workers.
cores=$(nproc)
net_threads=$(( cores / 2 ))
(( net_threads < 1 )) && net_threads=1
(( net_threads > 4 )) && net_threads=4

# Both need a descriptor per connection, and the idle phase holds many.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < idle + 1000 )); then
  echo "http.sh: open-file limit $(ulimit -n) is too low for $idle idle connections" >&2
  exit 1
fi

tmp=$(mktemp -d)
web_pid=""
nginx_pid=""
idle_pid=""
cleanup() {
  for p in $idle_pid $web_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {  # URL
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "http.sh: $1 does not answer" >&2
  return 1
}

start_web() {
  "$root/$build/web" >"$tmp/web.out" 2>"$tmp/web.err" &
  web_pid=$!
  wait_for "http://127.0.0.1:$web_port$path"
}

stop_web() {
  kill "$web_pid" 2>/dev/null || true
  wait "$web_pid" 2>/dev/null || true
  web_pid=""
}

rss_kib() {  # PID
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# Prints "requests_per_second p99_milliseconds" for one wrk run.
measure() {  # URL
  wrk -t"$wrk_threads" -c"$conns" -d1s "$1" >/dev/null  # warm-up
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency "$1" >"$tmp/wrk.out"
  awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    /Non-2xx or 3xx responses/ { non2xx = $NF }
    END { printf "%s %s\n", rps, p99 }
  ' "$tmp/wrk.out"
}

# The peer.
sed -e "s|@DIR@|$tmp|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$net_threads|g" \
  bench/nginx.conf.in >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf" -p "$tmp" -e "$tmp/error.log" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port$path"

start_web
echo "404 answer of each, as received:"
echo "--- service"
curl -s -i "http://127.0.0.1:$web_port$path" | tr -d '\r' | sed 's/^/    /'
echo "--- nginx"
curl -s -i "http://127.0.0.1:$nginx_port$path" | tr -d '\r' | sed 's/^/    /'
echo

# The machine may be shared: the two are measured in alternating rounds and
# each side's median round is reported, so a burst of outside load does not
# land on one side only.
echo "wrk: $conns keep-alive connections, $wrk_threads threads, ${seconds}s per run, $rounds rounds;" \
  "$net_threads network threads / nginx workers"
printf '%-10s %14s %12s\n' "" "requests/s" "p99 (ms)"
: >"$tmp/web.runs"
: >"$tmp/ngx.runs"
for r in $(seq 1 "$rounds"); do
  measure "http://127.0.0.1:$web_port$path" | tee -a "$tmp/web.runs" |
    awk -v r="$r" '{ printf "%-10s %14.0f %12.3f\n", "service #" r, $1, $2 }'
  measure "http://127.0.0.1:$nginx_port$path" | tee -a "$tmp/ngx.runs" |
    awk -v r="$r" '{ printf "%-10s %14.0f %12.3f\n", "nginx #" r, $1, $2 }'
done
median() {  # FILE COLUMN
  sort -g -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
web_rps=$(median "$tmp/web.runs" 1)
web_p99=$(median "$tmp/web.runs" 2)
ngx_rps=$(median "$tmp/ngx.runs" 1)
ngx_p99=$(median "$tmp/ngx.runs" 2)
printf '%-10s %14.0f %12.3f\n' "service" "$web_rps" "$web_p99"
printf '%-10s %14.0f %12.3f\n' "nginx" "$ngx_rps" "$ngx_p99"
awk -v a="$web_rps" -v b="$ngx_rps" -v c="$web_p99" -v d="$ngx_p99" 'BEGIN {
  printf "ratio      throughput service/nginx %.2fx (target >= 1.0x), p99 service/nginx %.2fx (target <= 1.5x)\n", a / b, c / d
}'
echo

# Memory per idle connection, on a fresh process.
stop_web
start_web
sleep 0.5
before=$(rss_kib "$web_pid")
"$root/$build/http_idle_conns" "$web_port" "$idle" 12 >"$tmp/idle.out" 2>"$tmp/idle.err" &
idle_pid=$!
for _ in $(seq 1 300); do
  grep -q ready "$tmp/idle.out" 2>/dev/null && break
  if ! kill -0 "$idle_pid" 2>/dev/null; then
    echo "http.sh: idle helper failed: $(cat "$tmp/idle.err")" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q ready "$tmp/idle.out" || { echo "http.sh: idle connections not ready in time" >&2; exit 1; }
sleep 1  # let the last answers settle
after=$(rss_kib "$web_pid")
threads=$(ls "/proc/$web_pid/task" | wc -l)
awk -v n="$idle" -v b="$before" -v a="$after" -v t="$threads" 'BEGIN {
  printf "idle:      %d keep-alive connections: VmRSS %d KiB -> %d KiB, %.0f bytes per idle connection (target <= 2048); %d threads\n", n, b, a, (a - b) * 1024 / n, t
}'
