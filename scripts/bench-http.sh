#!/usr/bin/env bash
# HTTP load test over loopback: wrk against our HTTP server (thread per connection and thread
# pool) and against a Boost.Beast reference with the same answer, in one run; then the accept
# rate benchmark. Prints requests/s and latency percentiles of each and the ratios
# ours/reference. About 90 seconds; DURATION (seconds per keep-alive wrk run, default 10)
# changes that.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${DURATION:-10}"
bin=build/release/bench

if ! command -v wrk >/dev/null; then
  echo "bench-http: installing wrk"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends wrk
fi

bash scripts/build.sh release

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server on an ephemeral loopback port; sets $port to the port it printed.
start_server() {
  local name=$1
  shift
  "$@" 0 >"$work/$name.port" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 50); do
    port=$(head -n1 "$work/$name.port")
    if [[ -n "$port" ]]; then return; fi
    sleep 0.1
  done
  echo "bench-http: $name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

# The runs: keep-alive with 50 and 1 connections, then a new connection per request
# ("Connection: close"), whose rate is the accepted connections per second.
runs=(c50 c1 close)
set_run_args() {  # sets the array args to wrk's options for run $1
  case $1 in
    c50) args=(-t2 -c50 -d"${duration}s") ;;
    c1) args=(-t1 -c1 -d"${duration}s") ;;
    close) args=(-t2 -c50 -d"$(((duration + 1) / 2))s" -H "Connection: close") ;;
  esac
}

field() {  # field <file> <label>: the value after a label of wrk's output
  awk -v label="$2" '$1 == label { print $2; exit }' "$1"
}

start_server kez "$bin/http_server_kez"
kez_port=$port
start_server kezpool "$bin/http_server_kez" --pool
kezpool_port=$port
start_server beast "$bin/http_server_beast"
beast_port=$port

servers=(kez kezpool beast)
for run in "${runs[@]}"; do
  for name in "${servers[@]}"; do
    port_var="${name}_port"
    set_run_args "$run"
    echo "bench-http: wrk ${args[*]} against $name"
    wrk "${args[@]}" --latency "http://127.0.0.1:${!port_var}/" >"$work/$name-$run"
  done
done

echo
printf '%-9s %-6s %12s %10s %10s %10s %10s %s\n' server run requests/s p50 p90 p99 max errors
for run in "${runs[@]}"; do
  for name in "${servers[@]}"; do
    out="$work/$name-$run"
    errors=$(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ' | paste -sd';' || true)
    printf '%-9s %-6s %12s %10s %10s %10s %10s %s\n' "$name" "$run" \
      "$(field "$out" Requests/sec:)" "$(field "$out" 50%)" "$(field "$out" 90%)" \
      "$(field "$out" 99%)" "$(awk '$1 == "Latency" { print $4; exit }' "$out")" "${errors:--}"
  done
done

echo
echo "Request rate ratios (ours / Boost.Beast):"
for run in "${runs[@]}"; do
  beast=$(field "$work/beast-$run" Requests/sec:)
  for name in kez kezpool; do
    ours=$(field "$work/$name-$run" Requests/sec:)
    awk -v a="$ours" -v b="$beast" -v n="$name" -v r="$run" \
      'BEGIN { printf "  %-8s %-6s %.2f\n", n, r, (b > 0 ? a / b : 0) }'
  done
done

echo
echo "Accepted connections per second (connect, one echoed line, close):"
"$bin/bench_accept" --benchmark_filter=Accept
