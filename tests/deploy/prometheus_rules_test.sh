#!/bin/bash
# The example alert rules: promtool accepts them and their unit test passes
# (prometheus_rules_test.yml). Skipped (77) without promtool (Debian's
# prometheus package; scripts/install-deps installs it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if ! command -v promtool >/dev/null; then
  echo "prometheus rules test: promtool is missing (scripts/install-deps); skipped"
  exit 77
fi
promtool check rules "$root/deploy/prometheus/kalendoweb.rules.yml"
cd "$here" && promtool test rules prometheus_rules_test.yml
