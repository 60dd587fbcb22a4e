#!/bin/bash
# Writes an nginx configuration that runs the installed kalendoweb site of
# PREFIX unchanged except for where it listens and keeps its state: the
# listener moves to 127.0.0.1:PORT (no IPv6 one), the micro-cache and the
# local-additions folder into DIR, and nginx's own pid, logs and temporary
# files too. nginx logs at level error, as Debian's does. Prints the path of
# the main configuration file.
#
#   local-nginx.sh PREFIX DIR PORT [--no-rate-limit] [--brotli]
#                  [--inactive TIME] [--behind-balancer [ADDRESS]]
#                  [--address ADDRESS]
#
# --no-rate-limit drops the per-address request limit (for a benchmark,
# whose one client address would otherwise be limited). --brotli loads
# nginx's brotli filter module and links the site's brotli snippet into the
# local-additions folder, as an operator does once the module is installed.
# --inactive gives the micro-cache's entries that lifetime after their last
# use instead of the site's (so that a test can wait past it).
# --behind-balancer takes the site's recipe for running behind a load
# balancer, with 127.0.0.1 as the balancer unless another address is given.
# --address moves the listener to ADDRESS:PORT instead of 127.0.0.1:PORT
# (a web host of its own, in a network namespace, reached by a balancer).
set -euo pipefail
prefix=$1 dir=$2 port=$3
shift 3
no_limit=0 brotli=0 inactive="" balancer="" address=127.0.0.1
while (($#)); do
  case $1 in
    --no-rate-limit) no_limit=1 ;;
    --brotli) brotli=1 ;;
    --inactive) inactive=${2:?--inactive needs a time}; shift ;;
    --behind-balancer)
      balancer=127.0.0.1
      if [[ ${2:-} =~ ^[0-9a-fA-F.:]+$ ]]; then balancer=$2; shift; fi
      ;;
    --address) address=${2:?--address needs an address}; shift ;;
    *) echo "local-nginx: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
share=$prefix/share/kalendoweb
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so

mkdir -p "$dir/kalendoweb.d" "$dir/logs"
sed -e "s|^\( *\)listen 80;|\1listen $address:$port;|" \
    -e '/listen \[::\]:80;/d' \
    -e "s|proxy_cache_path /var/lib/nginx/kalendoweb |proxy_cache_path $dir/cache |" \
    -e "s|include $share/nginx/kalendoweb-site.conf;|include $dir/site.conf;|" \
    "$share/nginx/kalendoweb.conf" >"$dir/kalendoweb.conf"
if [ -n "$inactive" ]; then
  sed -i "/^proxy_cache_path /,/;/s| inactive=[^ ;]*| inactive=$inactive|" "$dir/kalendoweb.conf"
  grep -q " inactive=$inactive" "$dir/kalendoweb.conf" || { echo "local-nginx: the site sets no inactive=" >&2; exit 1; }
fi
if [ -n "$balancer" ]; then
  sed -i -e "s|^\( *\)# set_real_ip_from [^;]*;|\1set_real_ip_from $balancer;|" \
         -e 's|^\( *\)# \(real_ip_header X-Forwarded-For;\)|\1\2|' \
         -e 's|^\( *\)# \(real_ip_recursive on;\)|\1\2|' "$dir/kalendoweb.conf"
  for want in "set_real_ip_from $balancer;" "real_ip_header X-Forwarded-For;" "real_ip_recursive on;"; do
    grep -q "^ *$want" "$dir/kalendoweb.conf" || { echo "local-nginx: the site has no recipe line for '$want'" >&2; exit 1; }
  done
fi
sed -e "s|/etc/nginx/kalendoweb.d/|$dir/kalendoweb.d/|" \
    "$share/nginx/kalendoweb-site.conf" >"$dir/site.conf"
if ((no_limit)); then
  sed -i '/^ *limit_req /d' "$dir/site.conf"
fi
load_module=""
if ((brotli)); then
  [ -f "$brotli_module" ] || { echo "local-nginx: no brotli module at $brotli_module" >&2; exit 1; }
  load_module="load_module $brotli_module;"
  ln -sf "$share/nginx/brotli.conf" "$dir/kalendoweb.d/brotli.conf"
fi
for want in "listen $address:$port;" "proxy_cache_path $dir/cache " "include $dir/site.conf;"; do
  grep -qF "$want" "$dir/kalendoweb.conf" || { echo "local-nginx: the site has no line to rewrite into '$want'" >&2; exit 1; }
done
cat >"$dir/nginx.conf" <<CONF
$load_module
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log error;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  log_format cache '\$upstream_cache_status \$status \$request_uri \$request_time';
  access_log $dir/logs/access.log cache buffer=64k;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/kalendoweb.conf;
}
CONF
echo "$dir/nginx.conf"
