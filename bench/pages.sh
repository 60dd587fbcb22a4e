#!/bin/bash
# Whole-service benchmark of the three pages against their database work.
#
# Fills this checkout's private cluster (scripts/pg-cluster) with 60 days of
# 20 articles and one crowded day of 5,553 long articles (about 24 MB of
# rows), runs build/web, and drives the front page, one day page and one
# article page with wrk at 1, 16 and 64 connections. Beside each it runs
# pgbench with a new connection per transaction (-C), as many clients,
# running the very statements the page runs, prepared, with the same
# parameters; the best of -j 1, 4 and 16 (at most one thread per client)
# counts. Everything runs twice: with the database reached directly, then
# through PgBouncer in session mode (deploy/pgbouncer/, SCRAM logins) on
# 5432 with PostgreSQL moved to 5433. Prints requests/s, p50, p99 and the
# CPU the service's processes spent per request, pgbench's best with the
# CPU it spent per transaction, and the ratio; then resident memory before,
# at the peak of and 10 s after a burst of 64 clients on the crowded day,
# against the rows and pages in flight.
# The machine's load average is printed with each table. A benchmark, never
# a test: it asserts nothing.
#
#   bench/pages.sh            (BENCH_SECONDS=5 by default, per measurement)
#   BENCH_PEER=other/web bench/pages.sh
#                             also measures another build of the service on
#                             every row (started in the service's place for
#                             its turn) and prints its figures and the ratio
#
# It replaces the rows of the private cluster's articles table. It never
# touches another database: the cluster is this checkout's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${BENCH_SECONDS:-5}
clients=(1 16 64)
crowded_rows=5553

for tool in wrk pgbench psql pgbouncer curl /usr/bin/time; do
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
. scripts/lib/db-password.sh
configured_password || { echo "${0##*/}: cannot read the database password" >&2; exit 1; }

cluster() { KW_PG_PORT=$pg_port scripts/pg-cluster "$@"; }
pg_port=5432
started_cluster=0
cluster pid >/dev/null 2>&1 || started_cluster=1
cluster start
work=$(mktemp -d)
chmod 755 "$work"
web_pid=
bouncer_pid=
cleanup() {
  set +e
  if [ -n "$web_pid" ]; then kill -9 "$web_pid" 2>/dev/null; wait "$web_pid" 2>/dev/null; fi
  if [ -n "$bouncer_pid" ]; then kill "$bouncer_pid" 2>/dev/null; wait "$bouncer_pid" 2>/dev/null; fi
  if [ "$pg_port" != 5432 ]; then
    cluster stop >/dev/null 2>&1
    pg_port=5432
    ((started_cluster)) || cluster start >/dev/null 2>&1
  elif ((started_cluster)); then
    cluster stop
  fi
  rm -rf "$work"
}
trap cleanup EXIT

scripts/sample-data 60 20 | cluster psql -q >/dev/null
# The crowded day: 5,553 listed articles of about 4.3 kB each, a month ago.
cluster psql -q >/dev/null <<SQL
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select 10000000 + k, 'Gužva na dan ' || k,
       repeat('Dugačak tekst o događajima dana, sa mnogo detalja i <strong>naglasaka</strong>. ', 52) || k,
       'guzva-' || k, 'https://www.klix.ba/vijesti/bih/guzva-' || k || '/' || k, 1 + k % 3,
       (current_date - 30)::timestamptz + k * interval '15 seconds'
from generate_series(1, $crowded_rows) as k;
analyze articles;
SQL

q() { PGPASSWORD=$password psql -X -At -h 127.0.0.1 -p 5432 -U kalendo -d kalendoweb -c "$1"; }
# The service and pgbench see the same day boundaries: the server's zone.
today=$(q "select current_date::text")
day=$(q "select (current_date - 10)::text")
day_after=$(q "select (current_date - 9)::text")
crowded=$(q "select (current_date - 30)::text")
crowded_bytes=$(q "select sum(8 + octet_length(title) + octet_length(content) + octet_length(slug) +
  octet_length(original_url) + 8 + 8) from articles
  where created_at > current_date - 30 and created_at < current_date - 29 and length(content) > 10")
tomorrow=$(q "select (current_date + 1)::text")
IFS='|' read -r art_id art_slug < <(q "select id, slug from articles
  where created_at > '$day' and created_at < '$day_after' and length(content) > 10 order by id desc limit 1")
tz=$(q "show timezone")

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_open 8080; then
  echo "pages.sh: port 8080 already has a listener; stop it first" >&2
  exit 1
fi
peer=${BENCH_PEER:-}
if [ -n "$peer" ] && [ ! -x "$peer" ]; then echo "pages.sh: BENCH_PEER=$peer is not an executable" >&2; exit 1; fi
start_web() {  # [EXECUTABLE]
  TZ=$tz "${1:-$build/web}" >"$work/web.out" 2>"$work/web.err" &
  web_pid=$!
  for _ in $(seq 1 200); do
    port_open 8080 && break
    sleep 0.05
  done
  # Warm every serving process's code and allocator before measuring.
  wrk -t4 -c64 -d1s "http://127.0.0.1:8080/$art_id/$art_slug" >/dev/null
}
stop_web() {
  kill -9 "$web_pid"
  wait "$web_pid" 2>/dev/null || true
  web_pid=
  for _ in $(seq 1 200); do
    port_open 8080 || return 0
    sleep 0.05
  done
}

# The service's processes: the first one and any children (a peer build
# that serves from several processes).
web_tree() { echo "$web_pid"; cat /proc/"$web_pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . || true; }
# CPU time (user + system) of the service's processes, in clock ticks.
web_ticks() {
  local t=0 p
  for p in $(web_tree); do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$t"
}
# Resident memory of the service's processes in kB, each shared page counted
# once (the sum of their proportional set sizes), should there be several
# processes sharing their code.
web_rss_kb() {
  local t=0 p
  for p in $(web_tree); do
    t=$((t + $(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)

# wrk: "requests/s p50_ms p99_ms cpu_ms_per_request"
run_wrk() {  # CONNECTIONS PATH
  local c=$1 out t0 t1
  t0=$(web_ticks)
  out=$(wrk -t"$((c < 8 ? c : 8))" -c"$c" -d"${seconds}s" --timeout 20s --latency "http://127.0.0.1:8080$2")
  t1=$(web_ticks)
  if grep -q "Non-2xx" <<<"$out"; then echo "pages.sh: $2 gave non-2xx answers" >&2; fi
  awk -v ticks=$((t1 - t0)) -v hz="$hz" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /requests in/ { n = $1 }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f %.2f\n", rps, p50, p99, (n > 0 ? ticks * 1000 / hz / n : 0) }' <<<"$out"
}

# pgbench: "transactions/s p50_ms p99_ms cpu_ms_per_transaction" from its
# per-transaction log and its own CPU time. Its transactions/s include the
# reconnections; its logged latencies do not include the connection set-up,
# while wrk's latencies of the service do.
run_pgbench() {  # CLIENTS THREADS SCRIPT -D...
  local c=$1 j=$2 script=$3
  shift 3
  rm -f "$work"/pgb.*
  local out
  out=$(cd "$work" && PGPASSWORD=$password /usr/bin/time -f 'pgbench cpu %U %S' \
    pgbench -n -C -M prepared -c "$c" -j "$j" -T "$seconds" \
    -h 127.0.0.1 -p 5432 -U kalendo -l --log-prefix=pgb -f "$script" "$@" kalendoweb 2>&1) ||
    { echo "$out" >&2; return 1; }
  local tps cpu
  tps=$(awk '/^tps = / { print $3; exit }' <<<"$out")
  cpu=$(awk '/^number of transactions actually processed: / { n = $6 }
    /^pgbench cpu / { s = $3 + $4 }
    END { printf "%.2f", (n > 0 ? s * 1000 / n : 0) }' <<<"$out")
  # A transaction cut off by the end of the run is logged with time 0.
  cat "$work"/pgb.* | awk '$3 > 0 { print $3 / 1000 }' | sort -n |
    awk -v tps="$tps" -v cpu="$cpu" '{ v[NR] = $1 } END {
      i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
      i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
      printf "%.0f %.2f %.2f %s\n", tps, v[i50], v[i99], cpu }'
}

# The best of -j 1, 4 and 16 (no more threads than clients): "tps p50 p99 cpu j".
best_pgbench() {  # CLIENTS SCRIPT -D...
  local c=$1 script=$2 best="" j r
  shift 2
  for j in 1 4 16; do
    ((j <= c)) || continue
    r=$(run_pgbench "$c" "$j" "$script" "$@")
    if [ -z "$best" ] || awk -v a="${r%% *}" -v b="${best%% *}" 'BEGIN { exit !(a > b) }'; then best="$r $j"; fi
  done
  echo "$best"
}

columns="id,title, content, slug, original_url, source_id, created_at"
cat >"$work/day.sql" <<SQL
select $columns from articles where created_at > :day and created_at < :next and LENGTH(content) > 10 order by id desc;
SQL
cat >"$work/article.sql" <<SQL
select $columns from articles where id = :id and slug = :slug;
select $columns from articles where id = :prev;
select $columns from articles where id = :next;
SQL

load() { awk '{ print $1, $2, $3 }' /proc/loadavg; }

table() {  # TITLE
  printf '\n%s (load average %s, %d cores)\n' "$1" "$(load)" "$(nproc)"
  printf '%-8s %4s %10s %8s %8s %8s   %10s %8s %8s %8s %3s   %6s' page conns "service/s" "p50 ms" "p99 ms" \
    "cpu ms/r" "pgbench/s" "p50 ms" "p99 ms" "cpu ms/t" "-j" ratio
  [ -z "$peer" ] || printf '   %8s %8s %8s %8s %9s' "peer/s" "p50 ms" "p99 ms" "cpu ms/r" "svc/peer"
  printf '\n'
  local page c s p ratio path q_rps q_p50 q_p99 q_cpu
  local -a pr
  for page in front day article; do
    for c in "${clients[@]}"; do
      case $page in
        front) path=/ ;;
        day) path=/dan/$day ;;
        article) path=/$art_id/$art_slug ;;
      esac
      s=$(run_wrk "$c" "$path")
      case $page in
        front) p=$(best_pgbench "$c" "$work/day.sql" -D day="$today" -D next="$tomorrow") ;;
        day) p=$(best_pgbench "$c" "$work/day.sql" -D day="$day" -D next="$day_after") ;;
        article)
          p=$(best_pgbench "$c" "$work/article.sql" -D id="$art_id" -D slug="$art_slug" \
            -D prev="$((art_id - 1))" -D next="$((art_id + 1))") ;;
      esac
      pr=()
      if [ -n "$peer" ]; then
        stop_web
        start_web "$peer"
        read -r q_rps q_p50 q_p99 q_cpu <<<"$(run_wrk "$c" "$path")"
        stop_web
        start_web
        pr=("$q_rps" "$q_p50" "$q_p99" "$q_cpu")
      fi
      read -r s_rps s_p50 s_p99 s_cpu <<<"$s"
      read -r p_tps p_p50 p_p99 p_cpu p_j <<<"$p"
      ratio=$(awk -v a="$s_rps" -v b="$p_tps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
      printf '%-8s %4d %10s %8s %8s %8s   %10s %8s %8s %8s %3s   %6s' "$page" "$c" "$s_rps" "$s_p50" "$s_p99" \
        "$s_cpu" "$p_tps" "$p_p50" "$p_p99" "$p_cpu" "$p_j" "$ratio"
      if ((${#pr[@]})); then
        printf '   %8s %8s %8s %8s %9s' "${pr[@]}" \
          "$(awk -v a="$s_rps" -v b="${pr[0]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
      fi
      printf '\n'
    done
  done
  printf 'end of table: load average %s\n' "$(load)"
}

printf 'kalendoweb pages vs pgbench -C (same statements), %d s per measurement\n' "$seconds"
# "N processes, M threads" of a running service.
web_shape() {
  local n=0 t=0 p
  for p in $(web_tree); do
    n=$((n + 1))
    t=$((t + $(awk '/^Threads:/ { print $2 }' "/proc/$p/status")))
  done
  echo "$n processes, $t threads"
}
shape() {  # [EXECUTABLE]
  start_web "$@"
  web_shape
  stop_web >/dev/null
}
printf 'day page /dan/%s, article /%s/%s, %s rows; service: %s\n' "$day" "$art_id" "$art_slug" \
  "$(q 'select count(*) from articles')" "$(shape)"
[ -z "$peer" ] || printf 'peer %s: %s\n' "$peer" "$(shape "$peer")"

start_web
table "Directly: PostgreSQL on 127.0.0.1:5432"

# Resident memory around a burst on the crowded day.
page_bytes=$(curl -s "http://127.0.0.1:8080/dan/$crowded" | wc -c)
stop_web
start_web
sleep 2
idle_kb=$(web_rss_kb)
printf '%s\n' 0 >"$work/rss"
(
  while :; do web_rss_kb >>"$work/rss"; sleep 0.2; done
) &
sampler=$!
burst=$(wrk -t8 -c64 -d10s --timeout 30s "http://127.0.0.1:8080/dan/$crowded" | awk '/Requests\/sec:/ { print $2 }')
kill "$sampler"
wait "$sampler" 2>/dev/null || true
peak_kb=$(sort -n "$work/rss" | tail -1)
settled_at=""
for i in $(seq 1 10); do
  sleep 1
  now_kb=$(web_rss_kb)
  if [ -z "$settled_at" ] && ((now_kb < 100 * 1024)); then settled_at=$i; fi
done
workers=64
flight_kb=$(( (crowded_bytes + page_bytes) * workers / 1024 ))
printf '\nResident memory (shared pages counted once), crowded day /dan/%s (%d articles, %d kB of row data per request, page %d kB; load average %s)\n' \
  "$crowded" "$crowded_rows" "$((crowded_bytes / 1024))" "$((page_bytes / 1024))" "$(load)"
printf '  burst of 64 clients for 10 s: %s requests/s\n' "$burst"
printf '  idle before %d MB, peak %d MB, 10 s after the burst %d MB (under 100 MB after %s s)\n' \
  "$((idle_kb / 1024))" "$((peak_kb / 1024))" "$((now_kb / 1024))" "${settled_at:-more than 10}"
printf '  rows and pages in flight at most %d MB (64 workers); peak / in flight = %s (target <= 1.5)\n' \
  "$((flight_kb / 1024))" "$(awk -v a="$peak_kb" -v b="$flight_kb" 'BEGIN { printf "%.2f", a / b }')"
stop_web

# Through PgBouncer: PostgreSQL moves to 5433 and the recipe's PgBouncer
# takes 5432, where the service and pgbench connect.
cluster stop >/dev/null
pg_port=5433
cluster start 2>/dev/null
mkdir -p "$work/bouncer"
sock=$(KW_PG_PORT=5433 scripts/pg-cluster psql -At -c "show unix_socket_directories")
PGHOST=$sock PGPORT=5433 PGUSER=postgres deploy/pgbouncer/make-userlist "$work/bouncer/userlist.txt"
sed -e "s|^auth_file = .*|auth_file = $work/bouncer/userlist.txt|" \
  -e "s|^logfile = .*|logfile = $work/bouncer/pgbouncer.log|" \
  -e "s|^pidfile = .*|pidfile = $work/bouncer/pgbouncer.pid|" \
  -e "s|^log_connections = .*|log_connections = 1|" \
  deploy/pgbouncer/pgbouncer.ini >"$work/bouncer/pgbouncer.ini"
if [ "$(id -u)" -eq 0 ]; then
  chown -R postgres: "$work/bouncer"
  pgbouncer -u postgres "$work/bouncer/pgbouncer.ini" >"$work/bouncer/stdout" 2>&1 &
else
  pgbouncer "$work/bouncer/pgbouncer.ini" >"$work/bouncer/stdout" 2>&1 &
fi
bouncer_pid=$!
for _ in $(seq 1 100); do
  port_open 5432 && break
  sleep 0.05
done
start_web
table "Through PgBouncer in session mode (SCRAM) on 127.0.0.1:5432, PostgreSQL on 5433"
printf 'pgbouncer: %s new server connections over the whole table\n' \
  "$(grep -c 'new connection to server' "$work/bouncer/pgbouncer.log" || true)"

printf '\nratio = service requests/s / best pgbench -C transactions/s; targets at 64 connections: >= 3 directly, >= 6 through PgBouncer\n'
