#!/bin/bash
# Throughput through the load balancer with 1, 2 and 3 web hosts, each host
# (its standby, the service and nginx) pinned to a share of the cores of
# its own, so that no host borrows another's CPU; the balancer, the primary
# and wrk have cores of their own as well. The cluster is the recipe's
# (deploy/cluster/), set up in network namespaces as the cluster test does
# (tests/cluster/hosts.sh), with the site's per-address rate limit dropped
# (wrk is one client address). Pages: the front page, a day page and one
# article page (hot: each host's nginx answers them from its micro-cache),
# and an article mix whose every request has an address of its own, so
# that it always reaches the service and the host's standby; the hot pages
# also straight from one host's nginx, without the balancer. Prints
# requests/s, p50 and p99 for each, the scaling efficiency (requests/s with
# N hosts / N x with one host) and the cores each part kept busy. A
# benchmark, never a test: it asserts nothing.
#
#   bench/cluster.sh        (as root; BENCH_SECONDS=10 BENCH_CONNECTIONS=128 KW_BUILD_DIR=build)
#
# It needs 7 cores at least (wrk, the balancer, the primary and one for
# each web host); on 15 cores each web host gets 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-128}
build=${KW_BUILD_DIR:-build}

if [ -z "${KW_CLUSTER_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "cluster.sh: needs root (network namespaces, PostgreSQL as postgres)" >&2; exit 1; }
  for tool in wrk haproxy nginx curl nsenter taskset systemd-socket-activate /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "cluster.sh: $tool is missing; run scripts/install-deps" >&2; exit 1; }
  done
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" >/dev/null
  exec env KW_CLUSTER_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

cores=$(nproc)
((cores >= 7)) || { echo "cluster.sh: needs 7 cores, this machine has $cores" >&2; exit 1; }
# wrk takes a fifth of the cores, the balancer a seventh (at least one
# each), the primary one; the web hosts share the rest equally (on 15
# cores: 3, 2, 1 and 3 for each host).
side=$((cores / 5 > 1 ? cores / 5 : 1))
lb_n=$((cores / 7 > 1 ? cores / 7 : 1))
share=$(((cores - side - lb_n - 1) / 3))
wrk_cpus=0-$((side - 1))
lb_cpus=$side-$((side + lb_n - 1))
primary_cpus=$((side + lb_n))
work=$(mktemp -d /tmp/kw-cluster-bench.XXXXXX)
chmod 755 "$work"
prefix=$work/prefix
. tests/cluster/hosts.sh
trap 'cluster_teardown; rm -rf "$work"' EXIT
cluster_network || { echo "cluster.sh: cannot make a bridge here" >&2; exit 1; }
host_cpus[primary]=$primary_cpus
host_cpus[lb]=$lb_cpus
for i in 1 2 3; do
  first=$((side + lb_n + 1 + (i - 1) * share))
  host_cpus[web$i]=$first-$((first + share - 1))
done

cmake --install "$build" --prefix "$prefix" >/dev/null
export KALENDOWEB_DB_PASSWORD=kw-bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
unset KALENDOWEB_DB_PASSWORD_FILE PGPASSWORD
(umask 077 && printf '%s\n' "$KALENDOWEB_DB_PASSWORD" >"$work/credential")

primary_start >/dev/null || { echo "cluster.sh: the primary did not start" >&2; exit 1; }
scripts/sample-data 200 60 | primary_psql >/dev/null
primary_psql -c 'analyze articles' >/dev/null
for h in web1 web2 web3; do
  host_add "$h" "$(web_ip "$h")"
  primary_allow "${host_ip[$h]}"
  standby_start "$h"
  standby_caught_up "$h" 120
  web_start "$h" --no-rate-limit
done
day=$(primary_psql -At -c "select (current_date - 10)::text")
article=$(primary_psql -At -c "select '/' || id || '/' || slug from articles where length(content) > 10
  and created_at < current_date - 10 order by id desc limit 1")
primary_psql -At -c "select '/' || id || '/' || slug from articles where length(content) > 10
  order by md5(id::text)" >"$work/articles.txt"

# CPU time (user + system, with reaped children: PostgreSQL's backends)
# of every process in host NAME's namespace, in clock ticks.
ns_ticks() {  # NAME
  local want p t=0
  want=$(readlink "/proc/${ns_pid[$1]}/ns/net")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$want" ] || continue
    t=$((t + $(sed 's/^.*) //' "$p/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }' || echo 0)))
  done
  echo "$t"
}
tick=$(getconf CLK_TCK)

# "requests/s p50 p99 non2xx busy-cores-per-part" for one wrk run through
# the balancer to N hosts (0: to web1's nginx, no balancer).
run_wrk() {  # N URL [LUA ARGS...]
  local n=$1 url=$2 out h before=() after=() busy="" wrk_cpu
  shift 2
  local parts=(lb)
  ((n > 0)) || parts=(web1)  # 0: straight to web1, no balancer
  for ((h = 1; h <= n; h++)); do parts+=("web$h"); done
  for h in "${parts[@]}"; do before+=("$(ns_ticks "$h")"); done
  local lua=()
  (($#)) && lua=(-s bench/front-paths.lua)
  out=$(/usr/bin/time -f 'wrk-cpu %U %S' taskset -c "$wrk_cpus" wrk -t"$side" -c"$conns" -d"${seconds}s" --timeout 20s \
    --latency "${lua[@]}" "$url" ${1:+--} "$@" ${1:+"$side"} ${1:+unique} 2>&1)
  for h in "${parts[@]}"; do after+=("$(ns_ticks "$h")"); done
  for i in "${!parts[@]}"; do
    busy+=" ${parts[$i]}=$(awk -v a="${before[$i]}" -v b="${after[$i]}" -v t="$tick" -v s="$seconds" 'BEGIN { printf "%.1f", (b - a) / t / s }')"
  done
  wrk_cpu=$(awk -v s="$seconds" '$1 == "wrk-cpu" { printf "%.1f", ($2 + $3) / s }' <<<"$out")
  echo "$(awk -f bench/wrk-summary.awk <<<"$out") wrk=$wrk_cpu$busy"
}

printf 'kalendoweb through HAProxy with 1, 2 and 3 web hosts: %d connections, %d wrk threads, %d s each\n' \
  "$conns" "$side" "$seconds"
printf 'cores: wrk %s, balancer %s, primary %s, web hosts %s / %s / %s; %s rows\n' "$wrk_cpus" "$lb_cpus" \
  "$primary_cpus" "${host_cpus[web1]}" "${host_cpus[web2]}" "${host_cpus[web3]}" \
  "$(primary_psql -At -c 'select count(*) from articles')"
printf 'pages: front /, day /dan/%s, article %s, article mix (%d articles, every request a new address)\n' \
  "$day" "$article" "$(wc -l <"$work/articles.txt")"
printf 'load average before: %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

size() { curl -s -o /dev/null -w '%{size_download}' "http://${host_ip[web1]}$1"; }
printf 'page sizes (bytes, uncompressed as wrk asks): front %s, day %s, article %s\n' \
  "$(size /)" "$(size "/dan/$day")" "$(size "$article")"

declare -A rps=()
rows=()
# The peer: one host's nginx asked directly, without the balancer.
for page in front day article; do
  case $page in
    front) path=/ ;;
    day) path=/dan/$day ;;
    article) path=$article ;;
  esac
  curl -s -o /dev/null "http://${host_ip[web1]}$path"
  rows+=("direct $page $(run_wrk 0 "http://${host_ip[web1]}$path")")
done
for n in 1 2 3; do
  hosts=()
  for ((i = 1; i <= n; i++)); do hosts+=("web$i"); done
  lb_start "${hosts[@]}" >/dev/null || { echo "cluster.sh: the balancer did not start" >&2; exit 1; }
  for page in front day article mix; do
    case $page in
      front) path=/ ;;
      day) path=/dan/$day ;;
      article) path=$article ;;
      mix) path="" ;;
    esac
    if [ -n "$path" ]; then
      # Warm each host's cache first, so the run does not measure it filling.
      for h in "${hosts[@]}"; do curl -s -o /dev/null "http://${host_ip[$h]}$path"; done
      result=$(run_wrk "$n" "http://$lb_ip$path")
    else
      result=$(run_wrk "$n" "http://$lb_ip" "$work/articles.txt")
    fi
    read -r r _ <<<"$result"
    rps[$n.$page]=$r
    rows+=("$n $page $result")
  done
  lb_stop
done

printf '%-6s %-8s %9s %8s %8s %11s   %s\n' hosts page "r/s" "p50 ms" "p99 ms" efficiency "busy cores (wrk, balancer, hosts)"
for row in "${rows[@]}"; do
  read -r n page r p50 p99 bad busy <<<"$row"
  if [ "$n" = direct ]; then
    eff="(peer)"
  else
    eff=$(awk -v r="$r" -v one="${rps[1.$page]}" -v n="$n" 'BEGIN { printf "%.2f", (one > 0 ? r / (n * one) : 0) }')
  fi
  printf '%-6s %-8s %9s %8s %8s %11s   %s\n' "$n" "$page" "$r" "$p50" "$p99" "$eff" "$busy"
  if ((bad)); then echo "       ($bad non-2xx answers)"; fi
done
printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
