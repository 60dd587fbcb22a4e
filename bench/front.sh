#!/bin/bash
# The service behind its nginx front against the service alone, in one run.
#
# Installs the build into a temporary prefix (the cmake --install layout),
# fills this checkout's private cluster with 200 days of 60 articles, runs
# the installed service and nginx with the shipped site (listener and state
# folders moved by tests/deploy/local-nginx.sh; the per-address rate limit
# dropped, as wrk is one client address), and drives with wrk, directly on
# 127.0.0.1:8080 and through the front:
#   - the front page and a day page (hot pages: the front answers them from
#     its micro-cache),
#   - a mix of 10,000 distinct article addresses in BENCH_ROUNDS
#     alternating rounds (the row shows the median round of each side),
#     each round on its own slice of the addresses: no address comes twice
#     through the front, so every one passes through to the service.
# Prints requests/s, p50 and p99 of each and the ratio front/direct, and
# the cache statuses nginx logged for the article mix. A benchmark, never a
# test: it asserts nothing.
#
#   bench/front.sh    BENCH_SECONDS=10 BENCH_CONNECTIONS=64 BENCH_ROUNDS=3 FRONT_PORT=18091 KW_BUILD_DIR=build
#
# It replaces the rows of the private cluster's articles table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
port=${FRONT_PORT:-18091}
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
build=${KW_BUILD_DIR:-build}
articles=10000
rounds=${BENCH_ROUNDS:-3}

for tool in wrk nginx psql curl; do
  command -v "$tool" >/dev/null || { echo "front.sh: $tool is missing; run scripts/install-deps" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null

# The role's password: the configured one, else one kept under var/.
if [ -z "${KALENDOWEB_DB_PASSWORD_FILE:-}" ] && [ -z "${KALENDOWEB_DB_PASSWORD:-}" ]; then
  mkdir -p var
  export KALENDOWEB_DB_PASSWORD_FILE=$root/var/bench-db-password
  [ -s "$KALENDOWEB_DB_PASSWORD_FILE" ] ||
    (umask 077 && od -An -N18 -tx1 /dev/urandom | tr -d ' \n' >"$KALENDOWEB_DB_PASSWORD_FILE")
fi
. scripts/lib/db-password.sh
configured_password || { echo "${0##*/}: cannot read the database password" >&2; exit 1; }

for p in 8080 "$port"; do
  if (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then
    echo "front.sh: port $p already has a listener; stop it first" >&2
    exit 1
  fi
done

started_cluster=0
scripts/pg-cluster pid >/dev/null 2>&1 || started_cluster=1
scripts/pg-cluster start
work=$(mktemp -d)
chmod 755 "$work"
web_pid="" nginx_pid=""
cleanup() {
  for p in $web_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  if ((started_cluster)); then scripts/pg-cluster stop; fi
}
trap cleanup EXIT

scripts/sample-data 200 60 | scripts/pg-cluster psql -q >/dev/null
scripts/pg-cluster psql -q -c 'analyze articles' >/dev/null
q() { PGPASSWORD=$password psql -X -At -h 127.0.0.1 -p 5432 -U kalendo -d kalendoweb -c "$1"; }
tz=$(q "show timezone")
day=$(q "select (current_date - 10)::text")
# Listed articles (content longer than 10 characters) in random order.
q "select '/' || id || '/' || slug from articles where length(content) > 10
   order by md5(id::text) limit $articles" >"$work/articles.txt"
count=$(wc -l <"$work/articles.txt")

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -m 700 "$work/credentials"
printf '%s\n' "$password" >"$work/credentials/db-password"
(cd "$prefix/share/kalendoweb" && exec env -u KALENDOWEB_DB_PASSWORD TZ="$tz" \
   KALENDOWEB_DB_PASSWORD_FILE="$work/credentials/db-password" "$prefix/sbin/kalendoweb") >"$work/web.log" 2>&1 &
web_pid=$!
conf=$(tests/deploy/local-nginx.sh "$prefix" "$work/nginx" "$port" --no-rate-limit)
nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$conf" 2>>"$work/nginx/logs/error.log" &
nginx_pid=$!
for url in http://127.0.0.1:8080/ "http://127.0.0.1:$port/robots.txt"; do
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "$url" && break
    sleep 0.05
  done
done

# wrk: "requests/s p50_ms p99_ms non2xx"
run_wrk() {  # URL [LUA ARGS...]
  local url=$1 out
  shift
  if (($#)); then
    out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 20s --latency -s bench/front-paths.lua "$url" -- "$@" "$threads")
  else
    out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 20s --latency "$url")
  fi
  awk -f bench/wrk-summary.awk <<<"$out"
}

printf 'kalendoweb through its nginx front vs direct: %d connections, %d wrk threads, %d s each, %d nginx workers\n' \
  "$conns" "$threads" "$seconds" "$(nproc)"
printf 'day page /dan/%s; article mix of %d distinct addresses; %s rows\n\n' "$day" "$count" "$(q 'select count(*) from articles')"
printf '%-13s %11s %9s %9s   %11s %9s %9s   %8s\n' page "direct r/s" "p50 ms" "p99 ms" "front r/s" "p50 ms" "p99 ms" "ratio"
row() {  # NAME DIRECT FRONT
  local d_rps d_p50 d_p99 d_bad f_rps f_p50 f_p99 f_bad
  read -r d_rps d_p50 d_p99 d_bad <<<"$2"
  read -r f_rps f_p50 f_p99 f_bad <<<"$3"
  printf '%-13s %11s %9s %9s   %11s %9s %9s   %7.2fx\n' "$1" "$d_rps" "$d_p50" "$d_p99" "$f_rps" "$f_p50" "$f_p99" \
    "$(awk -v f="$f_rps" -v d="$d_rps" 'BEGIN { print (d > 0 ? f / d : 0) }')"
  if ((d_bad + f_bad)); then echo "              (non-2xx answers: direct $d_bad, front $f_bad)"; fi
}

# A hot page is one the front already holds: one request to each side
# first (otherwise the first second through the front measures the cache
# filling: the requests queued behind the one that fills it wait out
# nginx's 500 ms lock poll).
warm() { curl -s -o /dev/null "http://127.0.0.1:8080$1"; curl -s -o /dev/null "http://127.0.0.1:$port$1"; }
warm /
row front-page "$(run_wrk http://127.0.0.1:8080/)" "$(run_wrk "http://127.0.0.1:$port/")"
warm "/dan/$day"
row day-page "$(run_wrk "http://127.0.0.1:8080/dan/$day")" "$(run_wrk "http://127.0.0.1:$port/dan/$day")"
# The mix runs in alternating rounds (direct, front, direct, ...): both
# sides share the machine's drift. Its row shows the medians.
kill -USR1 "$nginx_pid"  # nginx writes out its buffered access log on reopen
sleep 1
lines_before=$(wc -l <"$work/nginx/logs/access.log")
# Each round walks its own slice of the addresses, so that through the
# front none is asked for twice in the whole run (a second time would be
# served from the cache); the cache statuses below show whether that held.
direct_rounds=() front_rounds=()
slice=$(( (count + rounds - 1) / rounds ))
for r in $(seq 1 "$rounds"); do
  sed -n "$(( (r - 1) * slice + 1 )),$(( r * slice ))p" "$work/articles.txt" >"$work/slice.txt"
  direct_rounds+=("$(run_wrk http://127.0.0.1:8080 "$work/slice.txt")")
  front_rounds+=("$(run_wrk "http://127.0.0.1:$port" "$work/slice.txt")")
  echo "  article-mix round $r ($(wc -l <"$work/slice.txt") addresses): direct ${direct_rounds[-1]%% *} r/s, front ${front_rounds[-1]%% *} r/s"
done
median() { printf '%s\n' "$@" | sort -n -k1,1 | sed -n "$(( ($# + 1) / 2 ))p"; }
direct_mix=$(median "${direct_rounds[@]}")
front_mix=$(median "${front_rounds[@]}")
row article-mix "$direct_mix" "$front_mix"

kill -USR1 "$nginx_pid" 2>/dev/null || true
sleep 1
echo
echo "article mix through the front, cache statuses nginx logged:"
tail -n +"$((lines_before + 1))" "$work/nginx/logs/access.log" | grep ' /[0-9]' |
  awk '{ n[$1 " " $2]++ } END { for (k in n) printf "  %-14s %d\n", k, n[k] }' | sort
echo
echo "targets: hot pages through the front >= 50x direct; article mix >= 0.9x direct"
