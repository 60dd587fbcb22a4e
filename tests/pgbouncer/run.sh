#!/bin/bash
# The service through PgBouncer in session mode with SCRAM logins, set up
# from deploy/pgbouncer/: the pages must be byte for byte those served with
# the database reached directly, and PgBouncer must keep its server
# connections from one request to the next instead of logging in anew for
# each (which it does only when every request leaves its connection idle).
#
#   tests/pgbouncer/run.sh BUILD/web
#
# Runs in a network namespace of its own (so it needs root), with a cluster
# of its own: first PostgreSQL on 127.0.0.1:5432 for the direct pages, then
# PostgreSQL on 5433 behind PgBouncer on 5432, as deploy/pgbouncer/ has it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
web=${1:?usage: run.sh BUILD/web}
web=$(cd "$(dirname "$web")" && pwd)/$(basename "$web")

if [ -z "${KW_PGBOUNCER_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "pgbouncer test: needs root for a network namespace of its own; skipped" >&2
    exit 77
  fi
  exec env KW_PGBOUNCER_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

fail() { echo "pgbouncer test: FAIL: $*" >&2; exit 1; }
command -v pgbouncer >/dev/null || fail "pgbouncer is not installed (scripts/install-deps)"

work=$(mktemp -d /tmp/kw-pgbouncer-test.XXXXXX)
chmod 755 "$work"
export KW_PG_DIR=$work/pg
export KALENDOWEB_DB_PASSWORD=kw-bouncer-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
unset KALENDOWEB_DB_PASSWORD_FILE PGPASSWORD
web_pid=
bouncer_pid=
cleanup() {
  set +e
  if [ -n "$web_pid" ]; then kill -9 "$web_pid" 2>/dev/null; wait "$web_pid" 2>/dev/null; fi
  if [ -n "$bouncer_pid" ]; then kill "$bouncer_pid" 2>/dev/null; wait "$bouncer_pid" 2>/dev/null; fi
  KW_PG_PORT=5432 "$root/scripts/pg-cluster" stop >/dev/null 2>&1 || true
  KW_PG_PORT=5433 "$root/scripts/pg-cluster" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

start_web() {
  (cd "$root" && exec "$web" >"$work/web.out" 2>"$work/web.err") &
  web_pid=$!
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the service did not listen: $(cat "$work/web.err")"
}
stop_web() {
  kill -9 "$web_pid"
  wait "$web_pid" 2>/dev/null || true
  web_pid=
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null || return 0
    sleep 0.05
  done
  fail "the service's port stayed taken"
}

# Status line, headers that do not change with the clock, and the body.
fetch_all() {  # DIR
  mkdir -p "$1"
  local i=0 path
  while read -r path; do
    i=$((i + 1))
    curl -sS -D "$1/$i.head" -o "$1/$i.body" "http://127.0.0.1:8080$path" || fail "GET $path"
    grep -vi '^date:' "$1/$i.head" >"$1/$i.h" && rm "$1/$i.head"
  done <"$work/paths"
}

# --- Direct: PostgreSQL on 5432 -------------------------------------------
KW_PG_PORT=5432 "$root/scripts/pg-cluster" start 2>"$work/cluster.log" || fail "cluster: $(cat "$work/cluster.log")"
"$root/scripts/sample-data" 20 12 | KW_PG_PORT=5432 "$root/scripts/pg-cluster" psql -q >/dev/null
q() { KW_PG_PORT=$1 "$root/scripts/pg-cluster" psql -At -c "$2"; }
{
  for d in 3 5 9 14; do echo "/dan/$(q 5432 "select (current_date - $d)::text")"; done
  q 5432 "select '/' || id || '/' || slug from articles where created_at < current_date - 2 order by id limit 6 offset 20"
  echo "/999999/nema"           # no such article: the store's error text
  echo "/dan/2022-13-45"        # no such date: the parser's error text
} >"$work/paths"
[ "$(wc -l <"$work/paths")" -eq 12 ] || fail "could not pick the pages: $(cat "$work/paths")"

start_web
fetch_all "$work/direct"
stop_web
grep -q '200 OK' "$work/direct/1.h" || fail "the direct day page did not answer 200: $(cat "$work/direct/1.body")"
KW_PG_PORT=5432 "$root/scripts/pg-cluster" stop >/dev/null 2>&1

# --- Through PgBouncer: PostgreSQL on 5433, PgBouncer on 5432 ---------------
KW_PG_PORT=5433 "$root/scripts/pg-cluster" start 2>"$work/cluster.log" || fail "cluster: $(cat "$work/cluster.log")"
mkdir -p "$work/bouncer"
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/bouncer"
PGHOST=$KW_PG_DIR/run PGPORT=5433 PGUSER=postgres "$root/deploy/pgbouncer/make-userlist" "$work/bouncer/userlist.txt"
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/bouncer/userlist.txt"
grep -q '^"kalendo" "SCRAM-SHA-256\$' "$work/bouncer/userlist.txt" || fail "the userlist holds no SCRAM verifier"
grep -qF "$KALENDOWEB_DB_PASSWORD" "$work/bouncer/userlist.txt" && fail "the userlist holds the clear-text password"
[ "$(stat -c %a "$work/bouncer/userlist.txt")" = 600 ] || fail "the userlist is readable by others"
# The recipe as it stands, with its files moved here, server logins logged
# and the console open to the role for SHOW commands.
sed -e "s|^auth_file = .*|auth_file = $work/bouncer/userlist.txt|" \
  -e "s|^logfile = .*|logfile = $work/bouncer/pgbouncer.log|" \
  -e "s|^pidfile = .*|pidfile = $work/bouncer/pgbouncer.pid|" \
  -e "s|^log_connections = .*|log_connections = 1|" \
  "$root/deploy/pgbouncer/pgbouncer.ini" >"$work/bouncer/pgbouncer.ini"
echo "stats_users = kalendo" >>"$work/bouncer/pgbouncer.ini"  # the recipe ends in [pgbouncer]
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/bouncer/pgbouncer.ini"
if [ "$(id -u)" -eq 0 ]; then
  pgbouncer -u postgres "$work/bouncer/pgbouncer.ini" >"$work/bouncer/stdout" 2>&1 &
else
  pgbouncer "$work/bouncer/pgbouncer.ini" >"$work/bouncer/stdout" 2>&1 &
fi
bouncer_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/5432) 2>/dev/null && break
  sleep 0.05
done
(exec 3<>/dev/tcp/127.0.0.1/5432) 2>/dev/null || fail "pgbouncer did not listen: $(cat "$work/bouncer/stdout" "$work/bouncer/pgbouncer.log" 2>/dev/null)"
console() { PGPASSWORD=$KALENDOWEB_DB_PASSWORD psql -X -At -F ' ' -h 127.0.0.1 -p 5432 -U kalendo -d pgbouncer -c "$1"; }
server_logins() { grep -c 'new connection to server' "$work/bouncer/pgbouncer.log" || true; }

start_web
fetch_all "$work/bouncer/pages"
for i in $(seq 1 "$(wc -l <"$work/paths")"); do
  cmp -s "$work/direct/$i.h" "$work/bouncer/pages/$i.h" && cmp -s "$work/direct/$i.body" "$work/bouncer/pages/$i.body" ||
    fail "page $(sed -n "${i}p" "$work/paths") differs through pgbouncer:
$(diff "$work/direct/$i.h" "$work/bouncer/pages/$i.h"; diff "$work/direct/$i.body" "$work/bouncer/pages/$i.body" | head -20)"
done
echo "pgbouncer test: $(wc -l <"$work/paths") pages byte-identical to the direct ones"

# Many requests, 8 at a time: every day and article page logs in anew, but
# PgBouncer must reuse its server connections for them.
before=$(server_logins)
requests=400
for _ in $(seq 1 $((requests / 12 + 1))); do cat "$work/paths"; done | head -n "$requests" |
  sed 's|^|http://127.0.0.1:8080|' | xargs -P 8 -n 1 curl -sS -o /dev/null
after=$(server_logins)
stats=$(console "show stats" | awk '$1 == "kalendoweb"')
servers=$(console "show servers")
echo "pgbouncer test: $requests requests, 8 at a time: $((after - before)) new server connections; SHOW SERVERS:"
echo "${servers:-(none)}" | sed 's/^/  /'
echo "pgbouncer test: SHOW STATS kalendoweb: $stats"
queries=$(awk '{ print $5 }' <<<"$stats")  # total_query_count
[ "$((after - before))" -le 16 ] || fail "pgbouncer opened $((after - before)) server connections for $requests requests"
[ -n "$servers" ] || fail "pgbouncer keeps no server connection"
[ "${queries:-0}" -ge "$requests" ] || fail "pgbouncer saw only ${queries:-0} queries"
if grep -q 'server was not ready' "$work/bouncer/pgbouncer.log"; then
  fail "pgbouncer dropped server connections: $(grep -m3 'server was not ready' "$work/bouncer/pgbouncer.log")"
fi
echo "pgbouncer test: passed"
