# Boots a throwaway copy of a Debian root (debian-root.sh) under
# systemd-nspawn, with a private network that has only lo, for the tests
# that need a real systemd and dpkg. Sourced:
#
#   . tests/deploy/container.sh
#   container_boot ROOT RUN_DIR NAME   the copy is RUN_DIR/root: an overlay on
#                                      ROOT (a full copy where overlays fail)
#   ct CMD...                          runs CMD inside, with a clean environment
#   container_stop                     powers it off, waits, unmounts
#
# container_boot returns once the system is up (running or degraded) and
# prints the state; on failure it prints why and returns 1.
ct_leader="" ct_nspawn="" ct_run="" ct_overlay=0

ct() {
  nsenter -t "$ct_leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

container_boot() {  # ROOT RUN_DIR NAME
  local base=$1 name=$3 state="" _ pid
  ct_run=$2
  rm -rf "$ct_run"
  mkdir -p "$ct_run/root" "$ct_run/upper" "$ct_run/work"
  if mount -t overlay overlay -o "lowerdir=$base,upperdir=$ct_run/upper,workdir=$ct_run/work" "$ct_run/root" 2>/dev/null; then
    ct_overlay=1
  else
    rmdir "$ct_run/root"
    cp -a --reflink=auto "$base" "$ct_run/root" || { echo "container: cannot copy $base" >&2; return 1; }
  fi
  systemd-nspawn -q -b --private-network --register=no --keep-unit --console=passive \
    -M "$name" -D "$ct_run/root" >"$ct_run/console.log" 2>&1 &
  ct_nspawn=$!
  for _ in $(seq 1 100); do
    ct_leader=$(ps -o pid= --ppid "$ct_nspawn" | head -1 | tr -d ' ')
    [ -n "$ct_leader" ] && break
    kill -0 "$ct_nspawn" 2>/dev/null || { cat "$ct_run/console.log" >&2; echo "container: systemd-nspawn exited" >&2; return 1; }
    sleep 0.1
  done
  [ -n "$ct_leader" ] || { echo "container: it did not start" >&2; return 1; }
  for _ in $(seq 1 120); do
    # The first child seen may be systemd-nspawn's short-lived outer child,
    # not the container's init: look again until init (systemd) is there.
    for pid in $(ps -o pid= --ppid "$ct_nspawn"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && ct_leader=$pid
    done
    state=$(timeout 5 nsenter -t "$ct_leader" -a systemctl is-system-running --wait 2>/dev/null)
    case $state in running | degraded) break ;; esac
    sleep 1
  done
  case $state in
    running | degraded) echo "container up ($state)" ;;
    *) echo "container: it did not boot (state '$state'; $ct_run/console.log)" >&2; return 1 ;;
  esac
  [ "$state" = running ] || ct systemctl --failed --no-pager
}

container_stop() {
  local _
  [ -n "$ct_leader" ] && ct systemctl poweroff >/dev/null 2>&1
  if [ -n "$ct_nspawn" ]; then
    for _ in $(seq 1 60); do kill -0 "$ct_nspawn" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$ct_nspawn" 2>/dev/null
    wait "$ct_nspawn" 2>/dev/null
  fi
  ct_leader="" ct_nspawn=""
  if ((ct_overlay)); then
    umount "$ct_run/root" 2>/dev/null || umount -l "$ct_run/root"
    ct_overlay=0
  fi
}
