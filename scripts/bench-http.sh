#!/usr/bin/env bash
# HTTP load test over loopback: wrk against our HTTP server (thread per connection and thread
# pool) and against a Boost.Beast reference with the same answer, in one run; then the accept
# rate benchmark. Prints requests/s and latency percentiles of each and the ratios
# ours/reference. About 70 seconds; DURATION (seconds per wrk run, default 10) changes that.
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

# Runs wrk with the given threads and connections; keeps its output in $work/<name>-c<conns>.
run_wrk() {
  local name=$1 port=$2 threads=$3 conns=$4
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$port/" \
    >"$work/$name-c$conns"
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
for conns in 50 1; do
  threads=2
  if ((conns < threads)); then threads=$conns; fi
  for name in "${servers[@]}"; do
    port_var="${name}_port"
    echo "bench-http: wrk -t$threads -c$conns -d${duration}s against $name"
    run_wrk "$name" "${!port_var}" "$threads" "$conns"
  done
done

echo
printf '%-9s %6s %12s %10s %10s %10s %10s %s\n' server conns requests/s p50 p90 p99 max errors
for conns in 50 1; do
  for name in "${servers[@]}"; do
    out="$work/$name-c$conns"
    errors=$(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ' | paste -sd';' || true)
    printf '%-9s %6s %12s %10s %10s %10s %10s %s\n' "$name" "$conns" \
      "$(field "$out" Requests/sec:)" "$(field "$out" 50%)" "$(field "$out" 90%)" \
      "$(field "$out" 99%)" "$(awk '$1 == "Latency" { print $4; exit }' "$out")" "${errors:--}"
  done
done

echo
echo "Request rate ratios (ours / Boost.Beast):"
for conns in 50 1; do
  beast=$(field "$work/beast-c$conns" Requests/sec:)
  for name in kez kezpool; do
    ours=$(field "$work/$name-c$conns" Requests/sec:)
    awk -v a="$ours" -v b="$beast" -v n="$name" -v c="$conns" \
      'BEGIN { printf "  %-8s -c%-3s %.2f\n", n, c, (b > 0 ? a / b : 0) }'
  done
done

echo
echo "Accepted connections per second (connect, one echoed line, close):"
"$bin/bench_accept" --benchmark_filter=Accept
