#!/usr/bin/env bash
# WebSocket load test over loopback: bench/kezLoadClient against examples/kezEchoServer and
# against a Boost.Beast echo server (bench/kezBeastEchoServer), in one run, in plain text and then
# over TLS (a certificate made with the openssl command for the run; both servers use OpenSSL).
# Prints, for each scenario, the figures of both and the ratio ours/Beast (for latencies and
# memory, lower is better). About 90 seconds; SECONDS_PER_RUN (default 5) changes that.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${SECONDS_PER_RUN:-5}"
bash scripts/build.sh release >/dev/null

client=build/release/bench/kezLoadClient
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start_server <name> <command...>: starts it on a free port; sets $port and $pid.
start_server() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    port=$(sed -n 's/^Server Listening on .*:\([0-9]*\)$/\1/p' "$work/$name.out")
    if [[ -n "$port" ]]; then return; fi
    sleep 0.1
  done
  echo "bench-echo: $name did not start: $(cat "$work/$name.out")" >&2
  exit 1
}

start_server kez build/release/examples/kezEchoServer/kezEchoServer -port 0
kez_port=$port kez_pid=$pid
start_server beast build/release/bench/kezBeastEchoServer -port 0
beast_port=$port beast_pid=$pid

/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
start_server kez-tls build/release/examples/kezEchoServer/kezEchoServer -port 0 \
  -cert:"$work/cert.pem" -key:"$work/key.pem"
kez_tls_port=$port kez_tls_pid=$pid
start_server beast-tls build/release/bench/kezBeastEchoServer -port 0 \
  -cert "$work/cert.pem" -key "$work/key.pem"
beast_tls_port=$port beast_tls_pid=$pid

# value <line> <name>: the value of name=value in a line of the load client.
value() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

printf '%-38s %-16s %12s %12s %7s\n' scenario metric kez beast ratio
scenario() {  # scenario <label> <metrics> <client arguments...>
  local label=$1 metrics=$2
  shift 2
  local ours theirs
  ours=$("$client" "$@" -port "$kez_port" -pid "$kez_pid")
  theirs=$("$client" "$@" -port "$beast_port" -pid "$beast_pid")
  for metric in $metrics; do
    local a b
    a=$(value "$ours" "$metric")
    b=$(value "$theirs" "$metric")
    printf '%-38s %-16s %12s %12s %7s\n' "$label" "$metric" "$a" "$b" "$(ratio "$a" "$b")"
  done
}

echo_metrics="messages_per_s p50_us p99_us"
scenario "echo 1 conn, 1 in flight, 32 B" "$echo_metrics" echo -c 1 -d 1 -size 32 -seconds "$seconds"
scenario "echo 100 conn, 4 in flight, 32 B" "$echo_metrics" echo -c 100 -d 4 -size 32 -seconds "$seconds"
scenario "echo 1000 conn, 1 in flight, 32 B" "$echo_metrics" echo -c 1000 -d 1 -size 32 -seconds "$seconds"
scenario "echo 10 conn, 2 in flight, 64 KiB" "mbytes_per_s p50_us p99_us" echo -c 10 -d 2 -size 65536 -binary -seconds "$seconds"
scenario "handshakes, 8 at a time" "handshakes_per_s p50_us" handshake -c 8 -seconds "$seconds"
scenario "2000 idle connections" "kib_per_connection" idle -c 2000 -seconds 1

# The same load over TLS: the load client's -tls, against the TLS servers.
kez_port=$kez_tls_port kez_pid=$kez_tls_pid beast_port=$beast_tls_port beast_pid=$beast_tls_pid
scenario "TLS echo 1 conn, 1 in flight, 32 B" "$echo_metrics" echo -tls -c 1 -d 1 -size 32 -seconds "$seconds"
scenario "TLS echo 100 conn, 4 in flight, 32 B" "$echo_metrics" echo -tls -c 100 -d 4 -size 32 -seconds "$seconds"
scenario "TLS echo 10 conn, 2 in flight, 64 KiB" "mbytes_per_s p50_us p99_us" echo -tls -c 10 -d 2 -size 65536 -binary -seconds "$seconds"
scenario "TLS handshakes, 8 at a time" "handshakes_per_s p50_us" handshake -tls -c 8 -seconds "$seconds"
