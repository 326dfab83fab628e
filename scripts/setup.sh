#!/usr/bin/env bash
# Installs what the build (and with --test, the test suite) needs from Debian's archive.
# Idempotent: packages already installed are skipped, and apt runs only when one is missing.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev zlib1g-dev libcurl4-openssl-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev media-types openssl
  libhiredis-dev  # the Redis reply reader of the load-balancing engine
  libnghttp2-dev  # bench only: the HPACK benchmark's reference
  libwebsockets-dev  # bench only: the echo benchmark's second reference server
)
test_packages=(
  clang libclang-rt-14-dev clang-format clang-tidy
  python3 python3-websockets python3-hpack python3-h2 curl nghttp2-client tinyproxy dante-server microsocks
  openssh-server  # its dynamic forwarding (ssh -D) is the SOCKS 4A proxy of the client tests
  chromium iproute2 util-linux
  testssl.sh coturn prometheus
  redis-server redis-tools
  python3-jwt python3-jwcrypto python3-oauthlib python3-requests-oauthlib
)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
  # The machine's own Node.js (with its npm) is kept; Debian's is the fallback.
  command -v node > /dev/null || wanted+=(nodejs)
  command -v npm > /dev/null || wanted+=(npm)
fi

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The browser tests' npm packages, from the lock file; again only when it changed.
if [[ "${1:-}" == "--test" ]]; then
  browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  stamp="$browser/node_modules/.kez-lock-sha256"
  lock_sha="$(sha256sum "$browser/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sha" ]]; then
    echo "setup: installing the browser tests' npm packages"
    (cd "$browser" && npm ci --no-audit --no-fund)
    echo "$lock_sha" > "$stamp"
  fi
fi
