#!/usr/bin/env bash
# Runs one browser test script with node. As root it runs inside a network namespace that has
# only loopback, so the browser never reaches for the outside network; otherwise as it is.
#   tests/browser/run.sh test_kezWebSockets.js --server build/release/examples/kezEchoServer
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$here/$1"
shift
if [[ ! -d "$here/node_modules/playwright-core" ]]; then
  echo "browser tests: playwright-core missing; run scripts/setup.sh --test" >&2
  exit 1
fi
if [[ $(id -u) -eq 0 ]] && command -v unshare > /dev/null && command -v ip > /dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$0" "$@"' node "$script" "$@"
fi
exec node "$script" "$@"
