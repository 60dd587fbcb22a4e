#!/bin/bash
# Prints the path of a Debian 12 root to boot with systemd-nspawn, with
# systemd, PostgreSQL, nginx, curl and the libraries the package DEB
# depends on (its Depends, without versions). Made with debootstrap once a
# day (so that it has the day's security updates) under the cache folder,
# and kept there; older days' roots go when a new one is made. Never change
# it: boot a copy (container.sh).
#
#   debian-root.sh DEB
#   KW_ROOT_CACHE   the cache folder (/var/tmp/kalendoweb-drill)
#   KW_ROOT_MIRROR  the Debian mirror (http://deb.debian.org/debian)
set -euo pipefail
deb=${1:?usage: debian-root.sh DEB}
cache=${KW_ROOT_CACHE:-/var/tmp/kalendoweb-drill}
mirror=${KW_ROOT_MIRROR:-http://deb.debian.org/debian}

depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -v '^$')
packages=$(printf '%s\n' systemd systemd-sysv dbus procps iproute2 postgresql nginx curl $depends | sort -u | paste -sd, -)
key=$(printf '%s %s' "$mirror" "$packages" | sha256sum | cut -c1-12)
base=$cache/bookworm-$(date +%F)-$key
mkdir -p "$cache"
# One maker at a time; the others wait for its root.
exec 9>"$cache/.root.lock"
flock 9
if [ ! -e "$base/.complete" ]; then
  echo "debian-root: making $base with debootstrap (once a day; a few minutes)" >&2
  rm -rf "$base.tmp"
  debootstrap --variant=minbase --include="$packages" bookworm "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; echo "debian-root: debootstrap failed (log: $cache/debootstrap.log)" >&2; exit 1; }
  # The cluster was made while debootstrap ran on this machine's network,
  # where 5432 may have been taken: a container has its own.
  sed -i 's/^port = .*/port = 5432/' "$base.tmp"/etc/postgresql/*/main/postgresql.conf
  touch "$base.tmp/.complete"
  mv "$base.tmp" "$base"
  for old in "$cache"/bookworm-*; do
    [ "$old" = "$base" ] || rm -rf "$old"
  done
fi
echo "$base"
