#!/bin/bash
# Whole-service benchmark of the three pages against their database work.
#
# Fills this checkout's private cluster (scripts/pg-cluster) with 60 days of
# 20 articles, runs build/web, and drives the front page, one day page and
# one article page with wrk (64 connections, 10 s each). In the same run it
# measures pgbench with a new connection per transaction (-C), 64 clients,
# running the very statements each page runs, prepared, with the same
# parameters. Prints requests/s, p50 and p99 for both and the ratio
# service/pgbench per page. A benchmark, never a test: it asserts nothing.
#
#   bench/pages.sh            (BENCH_SECONDS=10 BENCH_CONNECTIONS=64 by default)
#
# It replaces the rows of the private cluster's articles table. It never
# touches another database: the cluster is this checkout's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-64}
threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))

for tool in wrk pgbench psql; do
  command -v "$tool" >/dev/null || { echo "pages.sh: $tool is missing; run scripts/install-deps" >&2; exit 1; }
done

build=${KW_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target web >/dev/null

# The role's password: the configured one, else one kept under var/.
if [ -z "${KALENDOWEB_DB_PASSWORD_FILE:-}" ] && [ -z "${KALENDOWEB_DB_PASSWORD:-}" ]; then
  mkdir -p var
  export KALENDOWEB_DB_PASSWORD_FILE=$root/var/bench-db-password
  [ -s "$KALENDOWEB_DB_PASSWORD_FILE" ] ||
    (umask 077 && od -An -N18 -tx1 /dev/urandom | tr -d ' \n' >"$KALENDOWEB_DB_PASSWORD_FILE")
fi
if [ -n "${KALENDOWEB_DB_PASSWORD_FILE:-}" ]; then
  password=$(cat -- "$KALENDOWEB_DB_PASSWORD_FILE"; printf x)
  password=${password%x}
  password=${password%$'\n'}
else
  password=$KALENDOWEB_DB_PASSWORD
fi

started_cluster=0
scripts/pg-cluster pid >/dev/null 2>&1 || started_cluster=1
scripts/pg-cluster start
work=$(mktemp -d)
web_pid=
cleanup() {
  if [ -n "$web_pid" ]; then
    kill "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  if ((started_cluster)); then scripts/pg-cluster stop; fi
}
trap cleanup EXIT

scripts/sample-data 60 20 | scripts/pg-cluster psql -q >/dev/null
scripts/pg-cluster psql -q -c 'analyze articles' >/dev/null

q() { PGPASSWORD=$password psql -X -At -h 127.0.0.1 -p 5432 -U kalendo -d kalendoweb -c "$1"; }
# The service and pgbench see the same day boundaries: the server's zone.
today=$(q "select current_date::text")
day=$(q "select (current_date - 10)::text")
day_after=$(q "select (current_date - 9)::text")
tomorrow=$(q "select (current_date + 1)::text")
IFS='|' read -r art_id art_slug < <(q "select id, slug from articles
  where created_at > '$day' and created_at < '$day_after' and length(content) > 10 order by id desc limit 1")
tz=$(q "show timezone")

if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "pages.sh: port 8080 already has a listener; stop it first" >&2
  exit 1
fi
TZ=$tz "$build/web" >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
for _ in $(seq 1 200); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.05
done

columns="id,title, content, slug, original_url, source_id, created_at"
cat >"$work/day.sql" <<SQL
select $columns from articles where created_at > :day and created_at < :next and LENGTH(content) > 10 order by id desc;
SQL
cat >"$work/article.sql" <<SQL
select $columns from articles where id = :id and slug = :slug;
select $columns from articles where id = :prev;
select $columns from articles where id = :next;
SQL

# wrk: "requests/s p50_ms p99_ms"
run_wrk() {  # PATH
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 20s --latency "http://127.0.0.1:8080$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "pages.sh: $1 gave non-2xx answers" >&2; fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f\n", rps, p50, p99 }' <<<"$out"
}

# pgbench: "transactions/s p50_ms p99_ms" from its per-transaction log. Its
# transactions/s include the reconnections; its logged latencies do not
# include the connection set-up, while wrk's latencies of the service do.
run_pgbench() {  # SCRIPT -D...
  local script=$1
  shift
  rm -f "$work"/pgb.*
  local out
  out=$(cd "$work" && PGPASSWORD=$password pgbench -n -C -M prepared -c "$conns" -j "$threads" -T "$seconds" \
    -h 127.0.0.1 -p 5432 -U kalendo -l --log-prefix=pgb -f "$script" "$@" kalendoweb 2>&1) ||
    { echo "$out" >&2; return 1; }
  local tps
  tps=$(awk '/^tps = / { print $3; exit }' <<<"$out")
  # A transaction cut off by the end of the run is logged with time 0.
  cat "$work"/pgb.* | awk '$3 > 0 { print $3 / 1000 }' | sort -n |
    awk -v tps="$tps" '{ v[NR] = $1 } END {
      i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
      i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
      printf "%.0f %.2f %.2f\n", tps, v[i50], v[i99] }'
}

printf 'kalendoweb pages vs pgbench -C (same statements), %d connections, %d s each, %d threads\n' \
  "$conns" "$seconds" "$threads"
printf 'day page /dan/%s, article /%s/%s, %s rows\n\n' "$day" "$art_id" "$art_slug" "$(q 'select count(*) from articles')"
printf '%-9s %12s %9s %9s   %12s %9s %9s   %6s\n' page "service r/s" "p50 ms" "p99 ms" "pgbench t/s" "p50 ms" "p99 ms" ratio

report() {  # NAME "service figures" "pgbench figures"
  read -r s_rps s_p50 s_p99 <<<"$2"
  read -r p_tps p_p50 p_p99 <<<"$3"
  ratio=$(awk -v a="$s_rps" -v b="$p_tps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-9s %12s %9s %9s   %12s %9s %9s   %6s\n' "$1" "$s_rps" "$s_p50" "$s_p99" "$p_tps" "$p_p50" "$p_p99" "$ratio"
}

front_service=$(run_wrk /)
front_pgbench=$(run_pgbench day.sql -D day="$today" -D next="$tomorrow")
report front "$front_service" "$front_pgbench"

day_service=$(run_wrk "/dan/$day")
day_pgbench=$(run_pgbench day.sql -D day="$day" -D next="$day_after")
report day "$day_service" "$day_pgbench"

article_service=$(run_wrk "/$art_id/$art_slug")
article_pgbench=$(run_pgbench article.sql -D id="$art_id" -D slug="$art_slug" \
  -D prev="$((art_id - 1))" -D next="$((art_id + 1))")
report article "$article_service" "$article_pgbench"

printf '\nratio = service requests/s / pgbench transactions/s (target >= 0.9)\n'
