#!/bin/bash
# The Debian package as built by scripts/package (the ctest fixture puts it
# in BUILD_DIR/deb): lintian finds nothing to warn about, its control data
# (Depends covers every shared library the programs load, the version is
# debian/changelog's, a real maintainer), its layout and configuration
# files, its units and nginx site, the programs' hardening and their
# command lines. Installing, upgrading and purging it is lifecycle_test.sh.
#
#   tests/deploy/package_test.sh BUILD_DIR
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)

for tool in dpkg-deb lintian readelf dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || { echo "package test: skipped, $tool is not installed"; exit 77; }
done
deb=$(ls "$build"/deb/kalendoweb_*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { echo "package test: no package in $build/deb (scripts/package)" >&2; exit 1; }
echo "     $(basename "$deb"): $(stat -c %s "$deb") bytes"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

# --- lintian ------------------------------------------------------------------
lintian --pedantic -I "$deb" >"$tmp/lintian" 2>&1
sed 's/^/     lintian: /' "$tmp/lintian" | grep -v 'running with root privileges'
check "lintian --pedantic: no error, no warning" bash -c "! grep -q '^[EW]: ' '$tmp/lintian'"

# --- Control data -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "the version is debian/changelog's ($(field Version))" \
  test "$(field Version)" = "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
check "a maintainer who is not root ($(field Maintainer)), and a homepage" \
  bash -c "[[ '$(field Maintainer)' != *root@* && '$(field Maintainer)' == *'<'*@*.*'>' ]] && [ -n '$(field Homepage)' ]"
depends=$(field Depends)
echo "     Depends: $depends"
dpkg-deb -x "$deb" "$tmp/x"
# Every library the two programs link directly (their NEEDED entries), as
# the package that ships it.
needed=()
for bin in "$tmp/x/usr/sbin/kalendoweb" "$tmp/x/usr/bin/kalendoweb-tmpl-render"; do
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
dpkg-deb -e "$deb" "$tmp/ctl"
check "the configuration files are the site's texts and the nginx site" \
  test "$(sort "$tmp/ctl/conffiles" | paste -sd' ')" = \
       "/etc/kalendoweb/data/site.html /etc/nginx/sites-available/kalendoweb /etc/nginx/snippets/kalendoweb-site.conf"
check "the maintainer scripts come from debhelper and start, restart and stop the units" \
  bash -c "grep -q 'deb-systemd-helper enable .kalendoweb.socket' '$tmp/ctl/postinst' &&
           grep -q 'deb-systemd-invoke restart kalendoweb.service' '$tmp/ctl/postinst' &&
           grep -q 'deb-systemd-invoke stop .kalendoweb.service. .kalendoweb.socket' '$tmp/ctl/prerm' &&
           grep -q 'deb-systemd-helper purge' '$tmp/ctl/postrm'"

# --- Layout -------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' >"$tmp/contents"
for f in /usr/sbin/kalendoweb /usr/bin/kalendoweb-tmpl-render \
         /usr/share/kalendoweb/web/tpl/layout.html /usr/share/kalendoweb/web/data /etc/kalendoweb/data/site.html \
         /usr/share/kalendoweb/schema.sql /lib/systemd/system/kalendoweb.service /lib/systemd/system/kalendoweb.socket \
         /etc/nginx/sites-available/kalendoweb /etc/nginx/snippets/kalendoweb-site.conf \
         /usr/share/kalendoweb/nginx/errors/400.html /usr/share/kalendoweb/nginx/errors/414.html \
         /usr/share/kalendoweb/nginx/errors/429.html /usr/share/kalendoweb/nginx/errors/502.html \
         /usr/share/kalendoweb/nginx/static/favicon.ico /usr/share/man/man8/kalendoweb.8.gz \
         /usr/share/man/man1/kalendoweb-tmpl-render.1.gz /usr/share/doc/kalendoweb/copyright \
         /usr/share/doc/kalendoweb/changelog.gz; do
  grep -qxF "$f" "$tmp/contents" || { echo "     the package lacks $f"; echo missing >"$tmp/layout-bad"; }
done
check "the package has the Debian layout" test ! -e "$tmp/layout-bad"
check "the service's web/data is the configuration in /etc" \
  test "$(readlink "$tmp/x/usr/share/kalendoweb/web/data")" = /etc/kalendoweb/data
unit=$tmp/x/lib/systemd/system/kalendoweb.service
socket=$tmp/x/lib/systemd/system/kalendoweb.socket
check "the unit runs /usr/sbin/kalendoweb from /usr/share/kalendoweb, logging as kalendoweb" \
  bash -c "grep -qx 'ExecStart=/usr/sbin/kalendoweb' '$unit' && grep -qx 'WorkingDirectory=/usr/share/kalendoweb' '$unit' &&
           grep -qx 'SyslogIdentifier=kalendoweb' '$unit'"
check "the service is started on its socket, which holds 127.0.0.1:8080" \
  bash -c "grep -qx 'Requires=kalendoweb.socket' '$unit' && grep -qx 'Type=notify' '$unit' &&
           grep -qx 'ListenStream=127.0.0.1:8080' '$socket' && grep -qx 'WantedBy=sockets.target' '$socket'"
check "neither unit starts before the password exists" \
  bash -c "grep -qx 'ConditionPathExists=/etc/kalendoweb/db-password' '$unit' &&
           grep -qx 'ConditionPathExists=/etc/kalendoweb/db-password' '$socket'"
check "the unit takes the password as a credential, not a value" \
  bash -c "grep -qx 'LoadCredential=db-password:/etc/kalendoweb/db-password' '$unit' &&
           grep -qx 'Environment=KALENDOWEB_DB_PASSWORD_FILE=%d/db-password' '$unit' &&
           ! grep -q 'KALENDOWEB_DB_PASSWORD=' '$unit' && grep -qx 'DynamicUser=yes' '$unit'"
check "the nginx site includes its body from /etc/nginx/snippets" \
  grep -q '^ *include /etc/nginx/snippets/kalendoweb-site.conf;' "$tmp/x/etc/nginx/sites-available/kalendoweb"

# --- The programs -------------------------------------------------------------------
for bin in usr/sbin/kalendoweb usr/bin/kalendoweb-tmpl-render; do
  readelf -d -W "$tmp/x/$bin" >"$tmp/dyn"
  readelf -s -W --dyn-syms "$tmp/x/$bin" >"$tmp/syms"
  check "$bin: PIE, read-only relocations bound now, stack protector, fortified calls" \
    bash -c "grep -q 'Flags:.*NOW.*PIE' '$tmp/dyn' && readelf -l -W '$tmp/x/$bin' | grep -q GNU_RELRO &&
             grep -q '__stack_chk_fail' '$tmp/syms' && grep -Eq '__[a-z]+_chk@' '$tmp/syms'"
done
k=$tmp/x/usr/sbin/kalendoweb
check "kalendoweb --version prints the package's version" \
  test "$("$k" --version)" = "kalendoweb $(field Version)"
check "kalendoweb --help prints the usage on stdout and exits 0" \
  bash -c "'$k' --help >'$tmp/help' 2>'$tmp/help.err' && grep -q '^usage: kalendoweb' '$tmp/help' && ! [ -s '$tmp/help.err' ]"
check "kalendoweb with an unknown argument exits 2, the usage on stderr" \
  bash -c "'$k' --serve >'$tmp/u.out' 2>'$tmp/u.err'; [ \$? = 2 ] && grep -q '^usage: kalendoweb' '$tmp/u.err' && ! [ -s '$tmp/u.out' ]"

if ((failures)); then
  echo "package test: $failures check(s) failed"
  exit 1
fi
echo "package test: all checks passed"
