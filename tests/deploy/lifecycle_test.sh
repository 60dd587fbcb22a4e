#!/bin/bash
# The Debian package's life on a host, as an operator lives it, in a booted
# Debian 12 container (systemd-nspawn, loopback only) with PostgreSQL and
# nginx: install; configure as the README's operator section says (the
# database, the table, the role, the password, pg_hba.conf, the nginx
# site); edit the site's texts and the nginx site; upgrade to the same tree
# rebuilt with a newer version; remove; purge. Prints each step and check.
#
#   tests/deploy/lifecycle_test.sh BUILD_DIR
#
# The package comes from BUILD_DIR/deb (scripts/package, the ctest fixture
# deploy_package_build); the newer one is built here from the same copy of
# the tree. Needs root, systemd-nspawn and debootstrap: exits 77 (skipped)
# without. The container's root is debian-root.sh's, made once a day.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: lifecycle_test.sh BUILD_DIR}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "lifecycle test: skipped, needs root"
  exit 77
fi
for tool in systemd-nspawn debootstrap nsenter dpkg-buildpackage flock; do
  command -v "$tool" >/dev/null || { echo "lifecycle test: skipped, $tool is not installed"; exit 77; }
done
# systemd-nspawn needs the cgroup hierarchy, which a chroot (a fresh root
# made with debootstrap, say) does not have mounted.
case $(stat -fc %T /sys/fs/cgroup 2>/dev/null) in
  cgroup2fs | tmpfs) ;;
  *) echo "lifecycle test: skipped, no cgroup hierarchy at /sys/fs/cgroup for a container"; exit 77 ;;
esac
deb1=$(ls "$build"/deb/kalendoweb_*.deb 2>/dev/null | head -1)
[ -f "$deb1" ] || { echo "lifecycle test: no package in $build/deb (scripts/package)" >&2; exit 1; }
v1=$(dpkg-deb -f "$deb1" Version)
v2=$v1.1

work=$build/lifecycle
. "$here/container.sh"
rebuild_pid=""
finish() {
  [ -n "$rebuild_pid" ] && kill "$rebuild_pid" 2>/dev/null
  if [ -n "$ct_leader" ]; then
    ct journalctl -q --no-pager -u kalendoweb.socket -u kalendoweb.service -u nginx >"$work/journal.txt" 2>&1
  fi
  container_stop
}
trap finish EXIT
rm -rf "$work"
mkdir -p "$work"

failures=0
step() { printf '\n== %s\n' "$*"; }
check() {  # NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
is() {  # NAME WANT COMMAND...: the command's output is WANT
  local name=$1 want=$2 got
  shift 2
  got=$("$@" 2>&1)
  if [ "$got" = "$want" ]; then echo "ok   $name: $got"; else echo "FAIL $name: '$got' (want '$want')"; failures=$((failures + 1)); fi
}
die() { echo "lifecycle test: $*" >&2; exit 1; }

# --- The newer package: the same tree, a newer changelog entry -----------------
# Built meanwhile, from a clean copy of the tree the first was built from.
(
  mkdir -p "$work/src2"
  tar -C "$build/deb/kalendoweb-$v1" --exclude='./obj-*' --exclude='./debian/kalendoweb' \
    --exclude='./debian/.debhelper' -cf - . | tar -C "$work/src2" -xf -
  { printf 'kalendoweb (%s) unstable; urgency=medium\n\n  * Rebuilt to test upgrades.\n\n -- %s  %s\n\n' \
      "$v2" "$(dpkg-parsechangelog -l "$work/src2/debian/changelog" -S Maintainer)" "$(date -R)"
    cat "$work/src2/debian/changelog"; } >"$work/changelog" && mv "$work/changelog" "$work/src2/debian/changelog"
  cd "$work/src2" && KW_PACKAGE_BUILD_DIR=$work/deb2 nice -n 10 scripts/package
) >"$work/rebuild.log" 2>&1 &
rebuild_pid=$!

base=$("$here/debian-root.sh" "$deb1") || die "no container root"
container_boot "$base" "$work/ct" kwlife || die "the container did not come up"
r=$ct_run/root
q() { ct runuser -u postgres -- psql -X -At -v ON_ERROR_STOP=1 "$@"; }
direct() { ct curl -s -o /dev/null --max-time 20 -w '%{http_code}' "http://127.0.0.1:8080$1"; }
front() { ct curl -s -o /dev/null --max-time 20 -w '%{http_code}' "http://127.0.0.1$1"; }
main_pid() { ct systemctl show -P MainPID kalendoweb.service; }

# --- Install --------------------------------------------------------------------
step "install kalendoweb $v1"
cp "$deb1" "$r/root/v1.deb"
ct dpkg -i /root/v1.deb </dev/null >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "dpkg -i failed"; }
is "the service is enabled" enabled ct systemctl is-enabled kalendoweb.service
is "its socket is enabled" enabled ct systemctl is-enabled kalendoweb.socket
is "unconfigured, the service stays down (not failed)" "inactive inactive" \
  bash -c "echo \$(nsenter -t $ct_leader -a systemctl is-active kalendoweb.service kalendoweb.socket)"
check "and neither unit failed" bash -c "! nsenter -t $ct_leader -a systemctl is-failed --quiet kalendoweb.service kalendoweb.socket"
is "the configuration files" "/etc/kalendoweb/data/site.html /etc/nginx/sites-available/kalendoweb /etc/nginx/snippets/kalendoweb-site.conf" \
  bash -c "nsenter -t $ct_leader -a dpkg-query -W -f='\${Conffiles}' kalendoweb | awk 'NF { print \$1 }' | sort | paste -sd' '"

# --- Configure, as the README's operator section says ------------------------------
step "configure: database, table, role, password, pg_hba.conf, start, nginx site"
password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
printf '%s\n' "$password" | ct sh -c 'umask 077; cat >/etc/kalendoweb/db-password'
ct runuser -u postgres -- createdb -E UTF8 -T template0 --locale=C.UTF-8 kalendoweb || die "createdb failed"
q -d kalendoweb -f /usr/share/kalendoweb/schema.sql >/dev/null || die "the packaged schema does not load"
q -d kalendoweb >/dev/null <<SQL || die "cannot create the role"
CREATE ROLE kalendo LOGIN PASSWORD '$password';
GRANT CONNECT ON DATABASE kalendoweb TO kalendo;
GRANT USAGE ON SCHEMA public TO kalendo;
GRANT SELECT ON articles TO kalendo;
SQL
ct sh -c 'printf "%s\n" "host  kalendoweb  kalendo  127.0.0.1/32  scram-sha-256" \
    "host  kalendoweb  kalendo  ::1/128       scram-sha-256" >>/etc/postgresql/15/main/pg_hba.conf &&
  systemctl reload postgresql' || die "cannot let the role in"
"$src/scripts/sample-data" 3 8 | q -d kalendoweb >/dev/null || die "cannot load articles"
ct systemctl start kalendoweb || die "systemctl start kalendoweb failed"
is "configured, the service is active" active ct systemctl is-active kalendoweb.service
is "a page straight from the service" 200 direct /
check "the journal has its lines as kalendoweb" \
  bash -c "nsenter -t $ct_leader -a journalctl -q --no-pager -t kalendoweb | grep -q 'Template found:  web/data/site.html'"
ct sh -c 'ln -s /etc/nginx/sites-available/kalendoweb /etc/nginx/sites-enabled/kalendoweb &&
  rm -f /etc/nginx/sites-enabled/default && nginx -t -q && systemctl reload nginx' || die "cannot enable the nginx site"
is "the page through nginx" 200 front /

# --- Edit -----------------------------------------------------------------------------
step "edit the site's texts and the nginx site"
ct sed -i 's|{{define "siteName"}}[^{]*{{end}}|{{define "siteName"}}Operatorov arhiv{{end}}|' /etc/kalendoweb/data/site.html
ct sed -i 's|^\( *\)include /etc/nginx/snippets/kalendoweb-site.conf;|\1add_header X-Operator "edited" always;\n&|' \
  /etc/nginx/sites-available/kalendoweb
ct sh -c 'nginx -t -q && systemctl reload nginx && systemctl restart kalendoweb' || die "the edits do not apply"
# The restarted service may still be starting when the first reader comes:
# a few tries before the answer counts.
edited() {
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    ct curl -s --max-time 20 http://127.0.0.1:8080/ | grep -q 'Operatorov arhiv' && return 0
    sleep 0.5
  done
  return 1
}
operator_header() { ct curl -s -o /dev/null -D - --max-time 20 http://127.0.0.1/robots.txt | grep -qi '^X-Operator: edited'; }
check "the page has the edited site name" edited
check "the front has the edited header" operator_header

# --- Upgrade ----------------------------------------------------------------------------
step "upgrade to kalendoweb $v2, rebuilt from the same tree"
wait "$rebuild_pid"
rc=$?
rebuild_pid=""
((rc == 0)) || { tail -30 "$work/rebuild.log"; die "the newer package did not build"; }
deb2=$(tail -1 "$work/rebuild.log")
echo "     built $(basename "$deb2")"
cp "$deb2" "$r/root/v2.deb"
old_pid=$(main_pid)
socket_since=$(ct systemctl show -P ActiveEnterTimestampMonotonic kalendoweb.socket)
ct env DEBIAN_FRONTEND=noninteractive dpkg -i /root/v2.deb </dev/null >"$work/upgrade.log" 2>&1 ||
  { cat "$work/upgrade.log"; die "the upgrade failed"; }
is "the installed version" "$v2" ct dpkg-query -W -f='${Version}' kalendoweb
check "the edited site name survived" ct grep -q 'Operatorov arhiv' /etc/kalendoweb/data/site.html
check "the edited nginx site survived" ct grep -q 'X-Operator' /etc/nginx/sites-available/kalendoweb
new_pid=$(main_pid)
check "the service was restarted (main process $old_pid, now $new_pid)" test "$new_pid" != "$old_pid" -a "$new_pid" != 0
is "the running program is the new one" "kalendoweb $v2" \
  ct sh -c "exe=\$(readlink /proc/$new_pid/exe); case \$exe in *deleted*) echo \$exe;; *) \$exe --version;; esac"
is "the socket stayed open across it" "$socket_since" ct systemctl show -P ActiveEnterTimestampMonotonic kalendoweb.socket
check "the new program serves the edited texts" edited
check "the front still has the edited header" operator_header

# --- Remove -------------------------------------------------------------------------------
step "remove"
ct dpkg -r kalendoweb </dev/null >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; die "dpkg -r failed"; }
is "the service is stopped" "inactive inactive" \
  bash -c "echo \$(nsenter -t $ct_leader -a systemctl is-active kalendoweb.service kalendoweb.socket)"
is "nothing answers on 8080" 000 direct /
check "the program is gone" test ! -e "$r/usr/sbin/kalendoweb"
check "the configuration files stay" ct grep -q 'Operatorov arhiv' /etc/kalendoweb/data/site.html
check "nginx -t passes" ct nginx -t -q
check "the site's micro-cache is still there" test -d "$r/var/lib/nginx/kalendoweb"

# --- Purge ---------------------------------------------------------------------------------
step "purge"
ct dpkg --purge kalendoweb </dev/null >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; die "dpkg --purge failed"; }
check "nginx -t passes" ct nginx -t -q
is "nginx runs" active ct systemctl is-active nginx
for path in /etc/nginx/sites-enabled/kalendoweb /etc/kalendoweb /var/lib/nginx/kalendoweb \
            /etc/nginx/sites-available/kalendoweb /etc/nginx/snippets/kalendoweb-site.conf; do
  check "$path is gone" test ! -e "$r$path" -a ! -L "$r$path"
done
# Every file either package had, and anything else named after it: the
# unit's enablement links, debhelper's records of them, dpkg's.
left=$( { dpkg-deb -c "$deb1"; dpkg-deb -c "$deb2"; } | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort -u |
        while read -r f; do [ -e "$r$f" ] || [ -L "$r$f" ] && echo "$f"; done)
named=$(cd "$r" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \) -prune -o \
          -name '*kalendoweb*' -print | sed 's|^\.||')
check "no file of the package is left${left:+: $left}" test -z "$left"
check "nothing named after it is left${named:+: $named}" test -z "$named"

echo
if ((failures)); then
  echo "lifecycle test: $failures check(s) failed (logs: $work)"
  exit 1
fi
echo "lifecycle test: all checks passed"
