# A kalendoweb cluster on one machine, for the cluster test and benchmark
# (sourced by tests/cluster/run and bench/cluster.sh): every host is a
# network namespace of its own on one bridge, set up from deploy/cluster/:
#   primary   10.77.0.10  PostgreSQL, the primary (primary.conf, the
#                         pg_hba lines, the replication role)
#   webN      10.77.0.1N  a hot standby on its own localhost:5432
#                         (make-standby, standby.conf), the service on its
#                         own 127.0.0.1:8080 (as its units run it:
#                         socket-unit) and nginx with the shipped site on :80
#   lb        10.77.0.2   HAProxy with the recipe's haproxy.cfg on :80
# The readers are the namespace the caller runs in (the bridge's own
# address 10.77.0.1, and more of them: reader_address). The caller must be
# root in a network namespace of its own (unshare -n) and set root (the
# checkout), prefix (an install of the build: cmake --install) and work (a
# scratch directory every user may enter); host_cpus[NAME] pins a host's
# processes to those CPUs (taskset -c). cluster_teardown ends every process
# and namespace made here.

net=10.77.0
lb_ip=$net.2
primary_ip=$net.10
pg_bin=/usr/lib/postgresql/15/bin
recipe=$root/deploy/cluster
declare -A ns_pid=() host_ip=() host_cpus=() host_netns=()
reader_pids=()

web_ip() { echo "$net.$((10 + ${1#web}))"; }  # webN

# Runs a command in host NAME's namespace (pinned to its CPUs, if any).
in_host() {  # NAME COMMAND...
  local h=$1
  shift
  if [ -n "${host_cpus[$h]:-}" ]; then
    nsenter -t "${ns_pid[$h]}" -n -- taskset -c "${host_cpus[$h]}" "$@"
  else
    nsenter -t "${ns_pid[$h]}" -n -- "$@"
  fi
}

# The bridge the hosts hang on, in the caller's namespace. Fails (status 1)
# where bridges or veth pairs cannot be made.
cluster_network() {
  ip link add kwc-br type bridge 2>/dev/null || return 1
  ip addr add "$net.1/24" dev kwc-br && ip link set kwc-br up || return 1
}

# A host: a namespace held by a sleeping process, a veth pair into it.
host_add() {  # NAME ADDRESS
  local h=$1 a=$2
  unshare -n sleep infinity &
  ns_pid[$h]=$!
  host_ip[$h]=$a
  for _ in $(seq 1 100); do
    host_netns[$h]=$(readlink "/proc/${ns_pid[$h]}/ns/net" 2>/dev/null)
    [ -n "${host_netns[$h]}" ] && [ "${host_netns[$h]}" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
  done
  ip link add "kwc-$h" type veth peer name eth0 netns "${ns_pid[$h]}" 2>/dev/null || return 1
  ip link set "kwc-$h" master kwc-br up || return 1
  in_host "$h" ip link set lo up && in_host "$h" ip addr add "$a/24" dev eth0 && in_host "$h" ip link set eth0 up
}

# More addresses of the readers' namespace, one per simulated reader (each
# reader has the per-address rate limit of the site to itself).
reader_address() {  # N: prints the address
  local a=$net.$((100 + $1))
  ip addr add "$a/24" dev kwc-br 2>/dev/null || true
  echo "$a"
}

wait_tcp() {  # HOST ADDRESS PORT [TRIES of 0.05 s]
  local i
  for ((i = 0; i < ${4:-200}; i++)); do
    in_host "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

pg_start() {  # HOST DATA_DIR
  in_host "$1" runuser -u postgres -- "$pg_bin/pg_ctl" start -D "$2" -l "$2/../server.log" -w -t 60 \
    </dev/null >/dev/null 2>&1
}
pg_stop() {  # HOST DATA_DIR
  in_host "$1" runuser -u postgres -- "$pg_bin/pg_ctl" stop -D "$2" -m fast -w -t 60 </dev/null >/dev/null 2>&1
}
primary_data=""
primary_psql() {  # psql as the superuser on the primary's socket, database kalendoweb
  "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$work/primary/pg/run" -p 5432 -U postgres -d kalendoweb "$@"
}

# The primary: a cluster made by scripts/pg-cluster (role kalendo, database,
# schema), then the recipe: primary.conf with this host's address, the
# replication role with its password, and a restart for listen_addresses.
primary_start() {
  host_add primary "$primary_ip" || return 1
  mkdir -p "$work/primary"
  in_host primary env KW_PG_DIR="$work/primary/pg" KW_PG_PORT=5432 "$root/scripts/pg-cluster" start \
    2>"$work/primary/pg-cluster.log" || { cat "$work/primary/pg-cluster.log" >&2; return 1; }
  primary_data=$work/primary/pg/data
  sed "s|192\.0\.2\.10|$primary_ip|" "$recipe/primary.conf" >"$primary_data/kalendoweb-primary.conf"
  grep -q "^listen_addresses = 'localhost, $primary_ip'" "$primary_data/kalendoweb-primary.conf" ||
    { echo "cluster: primary.conf has no listen_addresses line to put this host's address in" >&2; return 1; }
  echo "include 'kalendoweb-primary.conf'" >>"$primary_data/postgresql.conf"
  chown postgres: "$primary_data/kalendoweb-primary.conf"
  replication_password=kwc-repl-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
  KW_REPL_PASSWORD=$replication_password primary_psql -d postgres <<'SQL'
set log_statement = 'none';
\getenv repl_password KW_REPL_PASSWORD
create role replicator replication login password :'repl_password';
SQL
  pg_stop primary "$primary_data" && pg_start primary "$primary_data" ||
    { tail -20 "$work/primary/pg/server.log" >&2; return 1; }
}

# The recipe's pg_hba line for one more standby, with its address; then a
# reload, as the operator does before making the standby.
primary_allow() {  # ADDRESS
  local line
  line=$(grep -m1 '^host *replication *replicator ' "$recipe/pg_hba-primary.conf" |
    sed "s|192\.0\.2\.[0-9]*/32|$1/32|")
  [[ $line == *" $1/32 "* ]] || { echo "cluster: pg_hba-primary.conf has no replication line" >&2; return 1; }
  echo "$line" >>"$primary_data/pg_hba.conf"
  primary_psql -d postgres -c 'select pg_reload_conf()' >/dev/null
}

# A web host's standby: make-standby from the primary over the host's own
# slot, standby.conf included, then started. The only settings of the test's
# own: the socket directory (every host shares this machine's file system).
standby_start() {  # NAME
  local h=$1 dir=$work/$1/pg
  mkdir -p "$dir/run"
  printf '%s:5432:replication:replicator:%s\n' "$primary_ip" "$replication_password" >"$dir/pgpass"
  chmod 600 "$dir/pgpass"
  chown -R postgres: "$dir"
  chmod 700 "$dir/run"
  in_host "$h" runuser -u postgres -- env PGPASSFILE="$dir/pgpass" "$recipe/make-standby" \
    "$primary_ip" "kalendoweb_$h" "$dir/data" 2>"$dir/make-standby.log" ||
    { cat "$dir/make-standby.log" >&2; return 1; }
  cp "$recipe/standby.conf" "$dir/data/kalendoweb-standby.conf"
  printf "include 'kalendoweb-standby.conf'\nunix_socket_directories = '%s'\n" "$dir/run" >>"$dir/data/postgresql.conf"
  chown postgres: "$dir/data/kalendoweb-standby.conf" "$dir/data/postgresql.conf"
  pg_start "$h" "$dir/data" || { tail -20 "$dir/server.log" >&2; return 1; }
}
standby_caught_up() {  # NAME [SECONDS]
  in_host "$1" runuser -u postgres -- env PGHOST="$work/$1/pg/run" PGPORT=5432 \
    "$recipe/standby-caught-up" --wait "${2:-60}"
}

# The service on the host, run as its units have it (socket-unit), and
# nginx with the shipped site on the host's address, trusting the balancer.
# Extra arguments go to local-nginx.sh (--no-rate-limit for a benchmark).
web_start() {  # NAME [LOCAL-NGINX OPTIONS...]
  local h=$1 dir=$work/$1 conf
  shift
  mkdir -p "$dir"
  in_host "$h" "$root/tests/cluster/socket-unit" "$prefix/lib/systemd/system" "$work/credential" \
    "$dir/service.pid" >"$dir/service.log" 2>&1 &
  conf=$("$root/tests/deploy/local-nginx.sh" "$prefix" "$dir/nginx" 80 --address "${host_ip[$h]}" \
    --behind-balancer "$lb_ip" "$@") || return 1
  in_host "$h" nginx -e "$dir/nginx/logs/error.log" -p "$dir/nginx" -c "$conf" 2>>"$dir/nginx/logs/error.log" &
  wait_tcp "$h" 127.0.0.1 8080 && wait_tcp "$h" "${host_ip[$h]}" 80 || return 1
  local code
  for _ in $(seq 1 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://${host_ip[$h]}/dan/2000-01-01?start=$RANDOM")
    [ "$code" = 200 ] && return 0
    sleep 0.1
  done
  echo "cluster: $h does not serve (last answer $code): $(tail -5 "$dir/service.log")" >&2
  return 1
}

# HAProxy with the recipe's haproxy.cfg in master-worker mode, as Debian's
# unit runs it (-Ws there; -W -db here, in the foreground). Only where it
# logs (stdout: one line per request; its events on stderr, each stamped
# with the time it was read) and keeps its stats socket move, and the
# recipe's server lines are replaced by these hosts, written from the
# recipe's own first line.
lb_cfg=""
lb_server_line() {  # NAME: the recipe's first server line for this host
  grep -m1 $'^\tserver web1 ' "$recipe/haproxy.cfg" | sed "s|web1 192\.0\.2\.11:80|$1 ${host_ip[$1]}:80|"
}
lb_start() {  # HOSTS...
  [ -n "${ns_pid[lb]:-}" ] || host_add lb "$lb_ip" || return 1
  mkdir -p "$work/lb"
  lb_cfg=$work/lb/haproxy.cfg
  sed -e $'s|^\tlog /dev/log\tlocal0|\tlog stdout format raw local0|' \
      -e $'/^\tlog \/dev\/log\tlocal1 notice/d' \
      -e $'/^\tdaemon$/d' \
      -e "s|/run/haproxy/admin.sock|$work/lb/admin.sock|" \
      -e $'/^\tserver web[0-9]* /d' "$recipe/haproxy.cfg" >"$lb_cfg"
  # Without IPv6 in this kernel there is no :::80 to listen on.
  [ -e /proc/net/if_inet6 ] || sed -i '/bind :::80 v6only/d' "$lb_cfg"
  local h
  for h in "$@"; do lb_server_line "$h" >>"$lb_cfg"; done
  grep -q "log stdout format raw local0" "$lb_cfg" && grep -q "$work/lb/admin.sock" "$lb_cfg" ||
    { echo "cluster: haproxy.cfg has no log or stats socket line to move" >&2; return 1; }
  in_host lb haproxy -c -q -f "$lb_cfg" || return 1
  in_host lb haproxy -W -db -f "$lb_cfg" -p "$work/lb/haproxy.pid" >"$work/lb/access.log" \
    2> >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/lb/events.log") &
  wait_tcp lb "$lb_ip" 80 && [ -s "$work/lb/haproxy.pid" ]
}
# Stops HAProxy (the master stops its worker), so it can start again with
# other hosts.
lb_stop() {
  local pid
  pid=$(head -1 "$work/lb/haproxy.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$work/lb/haproxy.pid"
}
# Takes another host into the balancer the operator's way: its server line
# added to the configuration, checked, and a reload (USR2 to the master).
lb_add() {  # NAME
  lb_server_line "$1" >>"$lb_cfg"
  in_host lb haproxy -c -q -f "$lb_cfg" || return 1
  kill -USR2 "$(head -1 "$work/lb/haproxy.pid")"
}
# When the balancer last said host NAME went DOWN or UP after time T:
# prints that event's time (empty when none).
lb_event_time() {  # NAME UP|DOWN T
  awk -v s="Server kalendoweb_hosts/$1 is $2" -v t="$3" 'index($0, s) && $1 >= t { print $1; exit }' \
    "$work/lb/events.log"
}
wait_lb_event() {  # NAME UP|DOWN T SECONDS: prints the time, fails when it did not come
  local i e
  for ((i = 0; i < $4 * 20; i++)); do
    e=$(lb_event_time "$1" "$2" "$3")
    [ -n "$e" ] && { echo "$e"; return 0; }
    sleep 0.05
  done
  return 1
}

# Readers through the balancer: each one a loop on an address of its own,
# a page at random from the list about every 60 ms, one connection per
# page; a line per answer: start time, status, seconds, ok (a 200 page
# complete to </html>) or bad, path.
readers_start() {  # COUNT PATHS_FILE
  local n=$1 paths=$2 i
  rm -f "$work/readers.stop"
  mkdir -p "$work/readers"
  for ((i = 1; i <= n; i++)); do
    reader "$(reader_address "$i")" "$paths" "$work/readers/$i" &
    reader_pids+=($!)
  done
}
reader() {  # ADDRESS PATHS_FILE LOG
  local -a paths
  mapfile -t paths <"$2"
  local body=$3.body t out path verdict
  while [ ! -e "$work/readers.stop" ]; do
    path=${paths[RANDOM % ${#paths[@]}]}
    t=$EPOCHREALTIME
    out=$(curl -s --interface "$1" --max-time 30 -o "$body" -w '%{http_code} %{time_total}' "http://$lb_ip$path")
    verdict=bad
    [[ $out == "200 "* ]] && [[ $(tail -c 16 "$body") == *"</html>"* ]] && verdict=ok
    echo "$t ${out:-000 0} $verdict $path" >>"$3.log"
    sleep 0.05
  done
}
readers_stop() { : >"$work/readers.stop"; }
# The readers' answers to requests in flight at some time between A and B
# (ended at A or later, started before B): prints "all bad". STARTED=1
# counts only those started at A or later.
answers_between() {  # A B
  cat "$work"/readers/*.log 2>/dev/null | awk -v a="$1" -v b="$2" -v s="${STARTED:-0}" '
    (s ? $1 >= a : $1 + $3 >= a) && $1 < b { n++; if ($4 != "ok") bad++ } END { print n + 0, bad + 0 }'
}
# The bad ones of those, a few.
bad_between() {  # A B [LINES]
  cat "$work"/readers/*.log 2>/dev/null | awk -v a="$1" -v b="$2" -v s="${STARTED:-0}" '
    (s ? $1 >= a : $1 + $3 >= a) && $1 < b && $4 != "ok"' | sort | head -"${3:-5}"
}

# Ends every process of every host, then the hosts' namespaces and the
# bridge.
cluster_teardown() {
  set +e
  : >"$work/readers.stop" 2>/dev/null
  local h d p
  for p in "${reader_pids[@]}"; do kill "$p" 2>/dev/null; done
  # The databases first (an immediate stop), so that none outlives its data
  # directory; then whatever still runs in a host's namespace.
  for d in "$work"/*/pg/data; do
    [ -f "$d/postmaster.pid" ] && kill -QUIT "$(head -1 "$d/postmaster.pid")" 2>/dev/null
  done
  for _ in $(seq 1 100); do
    ls "$work"/*/pg/data/postmaster.pid >/dev/null 2>&1 || break
    sleep 0.02
  done
  for p in $(host_processes); do kill -9 "$p" 2>/dev/null; done
  for h in "${!ns_pid[@]}"; do wait "${ns_pid[$h]}" 2>/dev/null; done
  ip link del kwc-br 2>/dev/null
  wait 2>/dev/null
}

# The processes in any host's namespace, the holders included.
host_processes() {
  local p n h
  for p in /proc/[0-9]*; do
    n=$(readlink "$p/ns/net" 2>/dev/null) || continue
    for h in "${!host_netns[@]}"; do
      if [ "$n" = "${host_netns[$h]}" ]; then
        echo "${p#/proc/}"
        break
      fi
    done
  done
}
