#!/bin/bash
# The Debian package: builds it from the build tree with cpack, checks its
# control data (Depends covers every shared library the programs load, no
# maintainer scripts), its layout and its unit, then installs and purges it
# with dpkg in a throwaway root whose package database is a copy of this
# machine's (so Depends must be met by what is really installed here).
#
#   tests/deploy/package_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)

if ! command -v dpkg >/dev/null || ! command -v dpkg-deb >/dev/null; then
  echo "package test: skipped, dpkg is not installed on this machine"
  exit 0
fi
command -v cpack >/dev/null || { echo "package test: cpack is missing" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log" >&2; echo "package test: cpack failed" >&2; exit 1; }
deb=$(ls "$tmp"/out/kalendoweb_*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "package test: cpack made no kalendoweb_*.deb" >&2; exit 1; }
echo "     $(basename "$deb"): $(stat -c %s "$deb") bytes"

# --- Control data -----------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
# Every library the two programs link directly (their NEEDED entries), as
# the package that ships it.
needed=()
for bin in "$build/web" "$build/tmpl-render"; do
  ldd "$bin" >"$tmp/ldd"
  while read -r soname; do
    lib=$(awk -v n="$soname" '$1 == n && $3 ~ /^\// { print $3 }' "$tmp/ldd")
    [ -n "$lib" ] || { echo "     $soname of $bin does not resolve"; needed+=("unresolved-$soname"); continue; }
    pkg=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null ||
          dpkg -S "/usr$lib" 2>/dev/null || dpkg -S "${lib#/usr}" 2>/dev/null)
    pkg=${pkg%%:*}
    [ -n "$pkg" ] && needed+=("$pkg")
  done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
mapfile -t needed < <(printf '%s\n' "${needed[@]}" | sort -u)
declared=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
missing=()
for pkg in "${needed[@]}"; do
  grep -qxF -- "$pkg" <<<"$declared" || missing+=("$pkg")
done
check "Depends names the package of every linked library (${needed[*]})" \
  test "${#needed[@]}" -ge 4 -a "${#missing[@]}" -eq 0
check "Depends carries version bounds from the libraries' symbols" \
  grep -Eq 'libpq5 \(>= [^)]+\)' <<<"$depends"
members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
check "control archive holds only control and md5sums, no maintainer scripts ($members)" \
  test "$members" = "control md5sums "

# --- Layout -------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$tmp/contents"
for f in /usr/bin/web /usr/bin/tmpl-render \
         /usr/share/kalendoweb/web/tpl/layout.html /usr/share/kalendoweb/web/data/site.html \
         /usr/lib/systemd/system/kalendoweb.service /usr/lib/systemd/system/kalendoweb.socket \
         /usr/share/kalendoweb/nginx/kalendoweb.conf /usr/share/kalendoweb/nginx/kalendoweb-site.conf \
         /usr/share/kalendoweb/nginx/errors/404.html /usr/share/kalendoweb/nginx/errors/502.html \
         /usr/share/kalendoweb/nginx/static/favicon.ico /usr/share/kalendoweb/nginx/static/robots.txt; do
  grep -qxF "$f" "$tmp/contents" || { echo "     the package lacks $f"; echo missing >"$tmp/layout-bad"; }
done
check "the package has the install layout" test ! -e "$tmp/layout-bad"
check "the package installs nothing outside /usr" bash -c "! grep -v '^/usr/' '$tmp/contents' | grep -qv '^/$'"
dpkg-deb -x "$deb" "$tmp/x"
unit=$tmp/x/usr/lib/systemd/system/kalendoweb.service
check "the packaged unit runs /usr/bin/web from /usr/share/kalendoweb" \
  bash -c "grep -qx 'ExecStart=/usr/bin/web' '$unit' && grep -qx 'WorkingDirectory=/usr/share/kalendoweb' '$unit'"
socket=$tmp/x/usr/lib/systemd/system/kalendoweb.socket
check "the packaged service is started on the packaged socket, which holds 127.0.0.1:8080" \
  bash -c "grep -qx 'Requires=kalendoweb.socket' '$unit' && grep -qx 'Type=notify' '$unit' &&
           grep -qx 'ListenStream=127.0.0.1:8080' '$socket' && grep -qx 'WantedBy=sockets.target' '$socket'"
check "the packaged unit takes the password as a credential, not a value" \
  bash -c "grep -qx 'LoadCredential=db-password:/etc/kalendoweb/db-password' '$unit' &&
           grep -qx 'Environment=KALENDOWEB_DB_PASSWORD_FILE=%d/db-password' '$unit' &&
           ! grep -q 'KALENDOWEB_DB_PASSWORD=' '$unit' && grep -qx 'DynamicUser=yes' '$unit'"
check "the packaged nginx site names the packaged paths" \
  grep -q 'include /usr/share/kalendoweb/nginx/kalendoweb-site.conf;' "$tmp/x/usr/share/kalendoweb/nginx/kalendoweb.conf"

# --- Install and purge with dpkg ---------------------------------------------
run=()
if [ "$(id -u)" -ne 0 ]; then
  command -v fakeroot >/dev/null || { echo "package test: dpkg install part needs root or fakeroot" >&2; exit 1; }
  run=(fakeroot)
fi
r=$tmp/root
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$r/var/lib/dpkg/status"
touch "$r/var/lib/dpkg/available"
find "$r" -mindepth 1 | sort >"$tmp/before"
"${run[@]}" dpkg --root="$r" --log=/dev/null -i "$deb" >"$tmp/dpkg-i.log" 2>&1
check "dpkg installs it, its Depends met by this machine" \
  bash -c "grep -q '^Status: install ok installed' < <(dpkg --root='$r' -s kalendoweb 2>/dev/null) || { cat '$tmp/dpkg-i.log'; false; }"
check "the installed files are in place" \
  bash -c "[ -x '$r/usr/bin/web' ] && [ -f '$r/usr/share/kalendoweb/web/tpl/layout.html' ] && [ -f '$r/usr/lib/systemd/system/kalendoweb.service' ]"
# Nothing besides the package's own files and dpkg's records appeared: no
# users, no /etc or /var state.
find "$r" -mindepth 1 | grep -v "^$r/var/lib/dpkg/" | sed "s|^$r||" | sort >"$tmp/after"
extra=$(comm -23 "$tmp/after" <(sed 's|/$||' "$tmp/contents" | sort -u) | grep -v "^/var/lib/dpkg$" | grep -v '^/var/lib$' | grep -v '^/var$' || true)
check "installing created nothing but the package's files${extra:+ (also: $extra)}" test -z "$extra"
"${run[@]}" dpkg --root="$r" --log=/dev/null --purge kalendoweb >"$tmp/dpkg-p.log" 2>&1
check "dpkg purges it" \
  bash -c "! dpkg --root='$r' -s kalendoweb 2>/dev/null | grep -q '^Status: install ok' || { cat '$tmp/dpkg-p.log'; false; }"
left=$(find "$r" -mindepth 1 -not -type d | grep -v "^$r/var/lib/dpkg/" || true)
check "after the purge no file is left${left:+ ($left)}" test -z "$left"

if ((failures)); then
  echo "package test: $failures check(s) failed"
  exit 1
fi
echo "package test: all checks passed"
