#!/bin/bash
# The browser test: fills the test cluster with a sample archive, runs the
# service from the repository root, drives it with headless Chromium
# (site.test.mjs), then audits every page type with Lighthouse and the Nu
# HTML checker (audit.mjs). Screenshots and Lighthouse reports land in
# tests/artifacts/. Runs without a network: scripts/install-deps installs
# the npm packages beforehand.
#   tests/browser/run.sh PATH_TO_WEB
# Needs the running test cluster and its password in the environment
# (KALENDOWEB_DB_PASSWORD or KALENDOWEB_DB_PASSWORD_FILE), as scripts/test sets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
web=${1:?usage: run.sh PATH_TO_WEB}
cd "$root"

chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -x "$chromium" ] || { echo "browser test: no chromium on PATH and none in \$CHROMIUM" >&2; exit 1; }
command -v node >/dev/null || { echo "browser test: node is not installed" >&2; exit 1; }
[ -x "$web" ] || { echo "browser test: $web is not built" >&2; exit 1; }

command -v java >/dev/null || { echo "browser test: java is not installed (the Nu HTML checker needs it)" >&2; exit 1; }
[ -d "$here/node_modules/lighthouse" ] && [ -d "$here/node_modules/vnu-jar" ] && [ -d "$here/node_modules/playwright-core" ] ||
  { echo "browser test: npm packages missing; run scripts/install-deps" >&2; exit 1; }

. "$root/scripts/lib/db-password.sh"
configured_password || { echo "browser test: no database password configured" >&2; exit 1; }
export KW_SAMPLE_DAYS=35
scripts/sample-data "$KW_SAMPLE_DAYS" 16 |
  PGPASSWORD=$password psql -X -q -h 127.0.0.1 -p 5432 -U kalendo -d kalendoweb >/dev/null

if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  echo "browser test: port 8080 already has a listener; stop it first" >&2
  exit 1
fi
log=$(mktemp)
"$web" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 200); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "browser test: the service exited" >&2; exit 1; }
  sleep 0.05
done

status=0
CHROMIUM=$chromium timeout 300 node "$here/site.test.mjs" http://127.0.0.1:8080 "$root/tests/artifacts" || status=1
CHROMIUM=$chromium timeout 400 node "$here/audit.mjs" http://127.0.0.1:8080 "$root/tests/artifacts" || status=1
exit $status
