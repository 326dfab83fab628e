#!/usr/bin/env bash
# Installs what is missing, builds, and starts the console server. Extra arguments go to the
# program (for example -server -server.port 4000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exec build/release/app/kezWebRTCServer "$@"
