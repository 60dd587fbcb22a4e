#!/bin/bash
# The deployment as operators run it: the service installed with
# `cmake --install` into a fresh prefix, started from that prefix's template
# directory with its password in a credential file, behind nginx running
# the shipped site (only its ports and state directories moved into a
# temporary folder, its cache's inactive time shortened, and its recipe for
# a load balancer in front taken), against the test cluster.
#
#   tests/deploy/front_test.sh BUILD_DIR
#
# Needs the running test cluster and its password in the environment
# (KALENDOWEB_DB_PASSWORD or KALENDOWEB_DB_PASSWORD_FILE), as scripts/test
# sets. Uses 127.0.0.1:8080 (the service) and 127.0.0.1:18090 (nginx).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: front_test.sh BUILD_DIR}" && pwd)
front_port=18090
front=http://127.0.0.1:$front_port
direct=http://127.0.0.1:8080

for tool in nginx curl psql gzip systemd-analyze node; do
  command -v "$tool" >/dev/null || { echo "deploy test: $tool is missing; run scripts/install-deps" >&2; exit 1; }
done
if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "deploy test: port 8080 already has a listener; stop it first" >&2
  exit 1
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx's workers run unprivileged and read below it
web_pid="" nginx_pid=""
cleanup() {
  for p in $web_pid $nginx_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; failures=$((failures + 1)); }
check() {  # NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
die() { echo "deploy test: $*" >&2; exit 1; }

# --- The installed prefix --------------------------------------------------
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; die "cmake --install failed"; }
share=$prefix/share/kalendoweb
for f in sbin/kalendoweb bin/kalendoweb-tmpl-render share/kalendoweb/web/tpl/layout.html \
         share/kalendoweb/web/data/site.html share/kalendoweb/schema.sql \
         share/kalendoweb/nginx/kalendoweb.conf share/kalendoweb/nginx/errors/502.html \
         share/kalendoweb/nginx/errors/429.html lib/systemd/system/kalendoweb.service \
         share/man/man8/kalendoweb.8 share/man/man1/kalendoweb-tmpl-render.1; do
  [ -e "$prefix/$f" ] || die "the install has no $f"
done

# The unit as installed: it names this prefix, systemd accepts it, and its
# exposure stays at 2.0 or below.
unit=$prefix/lib/systemd/system/kalendoweb.service
check "installed unit runs $prefix/sbin/kalendoweb from $share, logging as kalendoweb" \
  bash -c "grep -qxF -e 'ExecStart=$prefix/sbin/kalendoweb' '$unit' && grep -qxF -e 'WorkingDirectory=$share' '$unit' &&
           grep -qx 'SyslogIdentifier=kalendoweb' '$unit'"
check "installed unit passes systemd-analyze verify" \
  bash -c "systemd-analyze verify --man=no '$unit' >'$tmp/verify.out' 2>&1 && ! [ -s '$tmp/verify.out' ] || { cat '$tmp/verify.out'; false; }"
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
check "unit exposure $exposure is at most 2.0" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'

# --- Data and the credential ----------------------------------------------
. "$root/scripts/lib/db-password.sh"
configured_password || die "no database password configured"
"$root/scripts/sample-data" 35 16 |
  PGPASSWORD=$password psql -X -q -h 127.0.0.1 -p 5432 -U kalendo -d kalendoweb >/dev/null ||
  die "cannot load the sample archive"

# Where systemd's LoadCredential would put it: a private directory, a file
# only the service's user can read.
mkdir -m 700 "$tmp/credentials"
printf '%s\n' "$password" >"$tmp/credentials/db-password"
chmod 400 "$tmp/credentials/db-password"

start_web() {
  (cd "$share" && exec env -u KALENDOWEB_DB_PASSWORD -u PGPASSWORD \
     KALENDOWEB_DB_PASSWORD_FILE="$tmp/credentials/db-password" "$prefix/sbin/kalendoweb") \
     >>"$tmp/web.log" 2>&1 &
  web_pid=$!
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && return 0
    kill -0 "$web_pid" 2>/dev/null || { cat "$tmp/web.log" >&2; die "the installed service exited"; }
    sleep 0.05
  done
  die "the installed service does not listen on 8080"
}
stop_web() {
  kill "$web_pid" 2>/dev/null
  wait "$web_pid" 2>/dev/null
  web_pid=""
}
start_web
check "the service read its templates from the installed prefix" \
  grep -qF "Template found:  web/tpl/layout.html" "$tmp/web.log"
check "the password is in no variable of the service's environment" \
  bash -c "! tr '\0' '\n' </proc/$web_pid/environ | grep -qF -- '$password'"

# --- nginx with the shipped site ------------------------------------------
# Only the listener and the state folders move (local-nginx.sh).
conf=$("$here/local-nginx.sh" "$prefix" "$tmp/nginx" "$front_port") || die "cannot set up nginx"
nginx -t -q -e "$tmp/nginx/logs/error.log" -p "$tmp/nginx" -c "$conf" 2>"$tmp/nginx-t.log" ||
  { cat "$tmp/nginx-t.log" >&2; die "nginx rejects the site"; }
ok "nginx accepts the site as shipped (no brotli module)"
# The nginx that runs: cache entries go 8 s after their last use (the site
# keeps them 30 min), so that the freshness checks can wait past that; and
# the load-balancer recipe taken with 127.0.0.1 as the balancer (requests
# without X-Forwarded-For count as 127.0.0.1's, as before).
site_opts=(--inactive 8s --behind-balancer)
# With the brotli module installed, the operator's step is taken as well.
brotli=0
if [ -f /usr/lib/nginx/modules/ngx_http_brotli_filter_module.so ] && command -v brotli >/dev/null; then
  brotli=1
  site_opts+=(--brotli)
fi
conf=$("$here/local-nginx.sh" "$prefix" "$tmp/nginx" "$front_port" "${site_opts[@]}") || die "cannot set up nginx"
nginx -t -q -e "$tmp/nginx/logs/error.log" -p "$tmp/nginx" -c "$conf" 2>"$tmp/nginx-t.log" ||
  { cat "$tmp/nginx-t.log" >&2; die "nginx rejects the site with ${site_opts[*]}"; }
((brotli)) || echo "     (no brotli module or brotli tool here: brotli not checked)"
nginx -e "$tmp/nginx/logs/error.log" -p "$tmp/nginx" -c "$conf" 2>>"$tmp/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$front/robots.txt" && break
  sleep 0.05
done

# fetch NAME URL [CURL ARGS...]: body in $tmp/NAME.body, headers in $tmp/NAME.head
fetch() {
  local name=$1 url=$2
  shift 2
  curl -s -o "$tmp/$name.body" -D "$tmp/$name.head" "$@" "$url"
}
status() { sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' "$tmp/$1.head"; }
header() {  # NAME FIELD: the field's value (last one), without CR
  grep -i "^$2:" "$tmp/$1.head" | tail -1 | sed 's/^[^:]*: *//' | tr -d '\r'
}
has_header() {  # NAME FIELD VALUE
  [ "$(header "$1" "$2")" = "$3" ] || { echo "     $1: $2 is '$(header "$1" "$2")', want '$3'"; false; }
}

# A day well in the past: its age labels are dates, the same in every answer.
day=/dan/$(date -d '10 days ago' +%F)
# Other days, each requested once, for the cache checks.
day2=/dan/$(date -d '11 days ago' +%F)
day3=/dan/$(date -d '12 days ago' +%F)
day4=/dan/$(date -d '13 days ago' +%F)

# --- Compression ------------------------------------------------------------
fetch direct "$direct$day"
fetch gz "$front$day" -H 'Accept-Encoding: gzip'
check "day page direct is 200 and lists articles" \
  bash -c "[ '$(status direct)' = 200 ] && grep -q 'href=\"/[0-9]*/' '$tmp/direct.body'"
check "through the front it is gzip-compressed, with Vary: Accept-Encoding" \
  bash -c "[ '$(header gz Content-Encoding)' = gzip ] && grep -qi '^Vary: .*Accept-Encoding' '$tmp/gz.head'"
check "decompressed, it is the service's own bytes" \
  bash -c "gzip -dc '$tmp/gz.body' | cmp -s - '$tmp/direct.body'"
ratio=$(awk -v a="$(stat -c %s "$tmp/direct.body")" -v b="$(stat -c %s "$tmp/gz.body")" 'BEGIN { printf "%.1f", a / b }')
echo "     day page: $(stat -c %s "$tmp/direct.body") bytes, $(stat -c %s "$tmp/gz.body") compressed (${ratio}x)"
if ((brotli)); then
  fetch br "$front$day" -H 'Accept-Encoding: br, gzip'
  check "asked for brotli, it is brotli-compressed and decompresses to the same bytes" \
    bash -c "[ '$(header br Content-Encoding)' = br ] && brotli -dc <'$tmp/br.body' | cmp -s - '$tmp/direct.body'"
  echo "     brotli: $(stat -c %s "$tmp/br.body") bytes"
fi
fetch plain "$front$day"
check "without Accept-Encoding it goes uncompressed, the same bytes" \
  bash -c "[ -z '$(header plain Content-Encoding)' ] && cmp -s '$tmp/plain.body' '$tmp/direct.body'"
check "the Content-Type is the service's" \
  has_header plain Content-Type "$(header direct Content-Type)"

# --- The micro-cache --------------------------------------------------------
fetch c1 "$front$day2"
fetch c2 "$front$day2"
check "first request of a page is a MISS" has_header c1 X-Cache-Status MISS
check "second request within the cache time is a HIT, same bytes" \
  bash -c "[ '$(header c2 X-Cache-Status)' = HIT ] && cmp -s '$tmp/c1.body' '$tmp/c2.body'"

# --- Freshness: no page older than 5 s while the service answers ------------
# A page's age: the service's Date (when it made the page; it goes out with
# every cached copy) against this machine's clock when the request began, in
# whole seconds as Date has them. Readers keep coming for a while, then two
# quiet spells: one past the page's freshness but within the cache's
# inactive time (8 s here), one past that as well.
fresh_max=0 fresh_bad=0
fresh() {  # NAME: fetches day4 as NAME, prints its status, cache status and age
  local start=$EPOCHSECONDS made age st
  fetch "$1" "$front$day4"
  made=$(date -d "$(header "$1" Date)" +%s 2>/dev/null || echo 0)
  age=$((start - made)) st=$(header "$1" X-Cache-Status)
  ((age > fresh_max)) && fresh_max=$age
  printf '%s/%s ' "${st:-none}" "$age"
  if [ "$(status "$1")" != 200 ] || ((age > 5)) || [ "$st" = STALE ] || [ "$st" = UPDATING ]; then
    fresh_bad=$((fresh_bad + 1))
  fi
}
printf '     readers, every 0.25 s for 7.5 s (cache status/age in s): '
for i in $(seq 1 30); do fresh "f$i"; sleep 0.25; done
echo
sleep 6.5
printf '     after 6.5 s with no reader: '; fresh quiet1; echo
sleep 9
printf '     after 9 s with no reader (past the inactive time): '; fresh quiet2; echo
check "every answer while the service answers is at most 5 s old and never STALE or UPDATING (oldest: $fresh_max s)" \
  test "$fresh_bad" = 0

# --- Service's own answers and nginx's friendly pages -----------------------
fetch nf "$front/no/such/page"
fetch nfd "$direct/no/such/page"
check "the service itself still answers its plain 404" \
  bash -c "[ '$(status nfd)' = 404 ] && grep -qx '404 page not found' '$tmp/nfd.body'"
check "through the front a 404 is the friendly page, status kept" \
  bash -c "[ '$(status nf)' = 404 ] && cmp -s '$tmp/nf.body' '$share/nginx/errors/404.html'"
check "the friendly 404 has the site's look and Bosnian text" \
  bash -c "grep -q '<html lang=\"bs\">' '$tmp/nf.body' && grep -q 'class=\"brand\"' '$tmp/nf.body' && grep -q 'Stranica nije pronađena' '$tmp/nf.body'"
# nginx's own refusals: a malformed request, an address past its 8 kB.
fetch bad "$front/" -H 'Host: bad host'
fetch long "$front/dan/$(head -c 9000 /dev/zero | tr '\0' x)"
for pair in bad:400 long:414; do
  name=${pair%:*} code=${pair#*:}
  check "nginx's own $code is the friendly page, status kept" \
    bash -c "[ '$(status "$name")' = $code ] && cmp -s '$tmp/$name.body' '$share/nginx/errors/$code.html'"
done
for name in nf bad long; do
  check "the friendly $(status "$name") page says it is UTF-8" has_header "$name" Content-Type "text/html; charset=utf-8"
done
fetch redirect "$front//dan//${day#/dan/}" --path-as-is
fetch redirectd "$direct//dan//${day#/dan/}" --path-as-is
check "the service's redirects pass through unchanged" \
  bash -c "[ '$(status redirect)' = 301 ] && [ '$(status redirectd)' = 301 ] && [ '$(header redirect Location)' = '$(header redirectd Location)' ]"

# --- Static files -----------------------------------------------------------
fetch fav "$front/favicon.ico"
check "favicon.ico comes from nginx, byte for byte" \
  bash -c "[ '$(status fav)' = 200 ] && cmp -s '$tmp/fav.body' '$root/deploy/nginx/static/favicon.ico' && [ -z '$(header fav X-Cache-Status)' ]"
fetch robots "$front/robots.txt"
check "robots.txt comes from nginx" \
  bash -c "[ '$(status robots)' = 200 ] && cmp -s '$tmp/robots.body' '$root/deploy/nginx/static/robots.txt'"

# --- Metrics ----------------------------------------------------------------
# Served to loopback readers only, from the service's metrics port, never
# from the micro-cache: two scrapes in a row both reach the service, and the
# second counts the page fetched between them.
requests_total() {  # NAME: the sum of the requests_total samples of a scrape
  awk '/^kalendoweb_http_requests_total\{/ { n += $NF } END { print n + 0 }' "$tmp/$1.body"
}
fetch m1 "$front/metrics"
curl -s -o /dev/null "$direct$day"
fetch m2 "$front/metrics"
check "/metrics through the front is the service's exposition, uncached" \
  bash -c "[ '$(status m1)' = 200 ] && [ '$(status m2)' = 200 ] &&
           grep -q '^text/plain; version=0.0.4' <<<'$(header m1 Content-Type)' &&
           grep -q '^kalendoweb_build_info{version=' '$tmp/m1.body' && [ -z '$(header m2 X-Cache-Status)' ] &&
           (( $(requests_total m2) > $(requests_total m1) ))"
fetch mdeny "$front/metrics" -H 'X-Forwarded-For: 198.51.100.8'
check "/metrics refuses a reader not on the allow-list (403)" \
  bash -c "[ '$(status mdeny)' = 403 ] && ! grep -q kalendoweb_ '$tmp/mdeny.body'"

# --- Security headers, on pages and on error pages --------------------------
for name in gz nf fav; do
  check "security headers on $name" bash -c "
    grep -qi \"^Content-Security-Policy: default-src 'none';.*frame-ancestors 'none'\" '$tmp/$name.head' &&
    grep -qi '^Referrer-Policy: strict-origin-when-cross-origin' '$tmp/$name.head' &&
    grep -qi '^X-Content-Type-Options: nosniff' '$tmp/$name.head' &&
    grep -qi '^X-Frame-Options: DENY' '$tmp/$name.head' &&
    ! grep -qi '^Server: nginx/' '$tmp/$name.head'"
done

# --- Chromium under the policy ----------------------------------------------
article=$(grep -o 'href="/[0-9]*/[^"]*"' "$tmp/direct.body" | head -1 | sed 's/^href="\(.*\)"$/\1/')
if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
check "Chromium loads the pages with no policy violation" \
  env CHROMIUM="${CHROMIUM:-$(command -v chromium)}" timeout 120 node "$here/csp.mjs" "$front" / "$day" "$article" /no/such/page

# --- With the service stopped ----------------------------------------------
fetch warm "$front$day3"
stop_web
sleep 6  # past the 5 s freshness: what follows must come from the stale copy
fetch stale "$front$day3"
check "a cached page is still served while the service is down (STALE)" \
  bash -c "[ '$(status stale)' = 200 ] && [ '$(header stale X-Cache-Status)' = STALE ] && cmp -s '$tmp/stale.body' '$tmp/warm.body'"
fetch down "$front/dan/$(date -d '20 days ago' +%F)"
check "an uncached page gets the friendly 502" \
  bash -c "[ '$(status down)' = 502 ] && cmp -s '$tmp/down.body' '$share/nginx/errors/502.html' && grep -q 'Arhiv trenutno nije dostupan' '$tmp/down.body'"
check "security headers on the 502 page" \
  bash -c "grep -qi '^Content-Security-Policy: ' '$tmp/down.head' && grep -qi '^X-Frame-Options: DENY' '$tmp/down.head'"
start_web
fetch back "$front/dan/$(date -d '20 days ago' +%F)"
check "after the restart the page is served again" \
  bash -c "[ '$(status back)' = 200 ] && [ '$(header back X-Cache-Status)' = MISS ]"

# --- The request-rate limit ------------------------------------------------
# One client, 400 requests on a few keep-alive connections as fast as they
# go: the first burst passes, the rest is refused with 429.
urls=()
for _ in $(seq 1 399); do urls+=(-o /dev/null "$front$day"); done
# The last one on its own (--next): its headers and body are kept.
urls+=(--next -s -w '%{http_code}\n' -o "$tmp/limited.body" -D "$tmp/limited.head" "$front$day")
curl -s -w '%{http_code}\n' "${urls[@]}" >"$tmp/codes"
passed=$(grep -c '^200$' "$tmp/codes")
limited=$(grep -c '^429$' "$tmp/codes")
echo "     rate limit: $passed answered 200, $limited answered 429 of 400"
first=$(head -100 "$tmp/codes" | grep -c '^200$')
check "the burst passes: the first 100 requests are all 200 ($first)" test "$first" = 100
check "beyond the burst the front answers 429" \
  bash -c "(( $limited > 0 && $passed + $limited == 400 ))"
check "the 429 is the friendly page, in UTF-8" \
  bash -c "[ '$(status limited)' = 429 ] && cmp -s '$tmp/limited.body' '$share/nginx/errors/429.html' &&
           [ '$(header limited Content-Type)' = 'text/html; charset=utf-8' ]"
# Behind the balancer (127.0.0.1 here), each reader has a limit of their
# own: another address in X-Forwarded-For is served at once.
check "another reader behind the balancer is not limited with the first" \
  bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 198.51.100.8' '$front$day')\" = 200 ]"
check "the limit's refusals are in the error log at nginx's default level (error)" \
  grep -q 'limiting requests, excess' "$tmp/nginx/logs/error.log"
sleep 1.5
check "a reader coming back a moment later is served again" \
  bash -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' '$front$day')\" = 200 ]"

if ((failures)); then
  echo "--- nginx error log"; tail -20 "$tmp/nginx/logs/error.log"
  echo "--- service log"; tail -20 "$tmp/web.log"
  echo "deploy test: $failures check(s) failed"
  exit 1
fi
echo "deploy test: all checks passed"
