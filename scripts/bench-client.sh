#!/usr/bin/env bash
# Client load test over loopback: our WebSocket client (bench/kezClientLoad, one TkezWSClient
# per connection) against the asynchronous Boost.Beast echo server (bench/kezBeastEchoServer),
# beside a Boost.Beast client with a thread per connection (bench/kezBeastLoadClient) and our
# epoll load client (bench/kezLoadClient, the ceiling), in one run:
#   - echo with 1 and 100 connections, one text message in flight each, 32 B and 4 KiB; 100
#     connections with 4 in flight; 10 connections with 2 binary messages of 64 KiB in flight;
#   - handshakes (connect, upgrade, close), 8 at a time, plain and over TLS (the Beast client
#     is plain only; a certificate is made with the openssl command for the run);
#   - 1000 idle connections: the client's resident memory per connection and its CPU time.
# Prints each client's figures and the ratios ours/Beast and ours/epoll (for latencies, memory
# and CPU, lower is better).
#
# About 2.5 minutes; SECONDS_PER_RUN (default 5) sets each run, CONNECTIONS (default "1 100") the
# echo connection counts, IDLE_CONNECTIONS (default 1000) the idle ones.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${SECONDS_PER_RUN:-5}"
connection_counts="${CONNECTIONS:-1 100}"
idle_connections="${IDLE_CONNECTIONS:-1000}"
# Each of our idle clients holds a socket and a wake-up descriptor.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bash scripts/build.sh release >/dev/null

bench=build/release/bench
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

declare -A port_of
# start_server <name> <arguments...>: a Beast echo server on a free port, known as <name>.
start_server() {
  local name=$1 port
  shift
  : >"$work/$name.out"
  "$bench/kezBeastEchoServer" -port 0 "$@" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do
    port=$(sed -n 's/^Server Listening on .*:\([0-9]*\)$/\1/p' "$work/$name.out")
    if [[ -n "$port" ]]; then
      port_of[$name]=$port
      return
    fi
    sleep 0.1
  done
  echo "bench-client: $name did not start: $(cat "$work/$name.out")" >&2
  exit 1
}

/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
start_server plain
start_server tls -cert "$work/cert.pem" -key "$work/key.pem"

# value <line> <name>: the value of name=value in a line of a load client.
value() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "" || a == "-" || b == "" || b == "-" || b + 0 <= 0) print "-";
    else printf "%.2f", a / b }'
}

row() { printf '%-34s %-18s %9s %9s %9s %7s %7s\n' "$@"; }
row scenario metric kez beast epoll /beast /epoll

# scenario <label> <metrics> <ours> <beast> <epoll>: each of the last three is a client's
# command line, or "-" for none.
scenario() {
  local label=$1 metrics=$2 metric
  shift 2
  local -a lines=()
  local command
  for command in "$@"; do
    if [[ "$command" == - ]]; then lines+=(""); else lines+=("$(eval "$command")"); fi
  done
  for metric in $metrics; do
    local -a v=()
    local line
    for line in "${lines[@]}"; do
      if [[ -n "$line" ]]; then v+=("$(value "$line" "$metric")"); else v+=(-); fi
    done
    row "$label" "$metric" "${v[@]}" "$(ratio "${v[0]}" "${v[1]}")" "$(ratio "${v[0]}" "${v[2]}")"
  done
}

plain=${port_of[plain]}
tls=${port_of[tls]}

# Idle first, while no earlier load's connections are still winding down.
idle="-port $plain -c $idle_connections -seconds $seconds"
scenario "$idle_connections idle connections, ${seconds} s" "kib_per_connection client_cpu_s" \
  "$bench/kezClientLoad idle $idle" "$bench/kezBeastLoadClient idle $idle" -

for connections in $connection_counts; do
  for size in 32 4096; do
    common="-port $plain -c $connections -size $size -seconds $seconds"
    scenario "echo $connections conn, 1 in flight, $size B" "messages_per_s p50_us p99_us" \
      "$bench/kezClientLoad echo $common" "$bench/kezBeastLoadClient echo $common" \
      "$bench/kezLoadClient echo $common -d 1"
  done
done

common="-port $plain -c 100 -d 4 -size 32 -seconds $seconds"
scenario "echo 100 conn, 4 in flight, 32 B" "messages_per_s p50_us p99_us" \
  "$bench/kezClientLoad echo $common" "$bench/kezBeastLoadClient echo $common" \
  "$bench/kezLoadClient echo $common"
common="-port $plain -c 10 -d 2 -size 65536 -binary -seconds $seconds"
scenario "echo 10 conn, 2 in flight, 64 KiB" "mbytes_per_s p50_us p99_us" \
  "$bench/kezClientLoad echo $common" "$bench/kezBeastLoadClient echo $common" \
  "$bench/kezLoadClient echo $common"

scenario "handshakes, 8 at a time" "handshakes_per_s" \
  "$bench/kezClientLoad handshake -port $plain -c 8 -seconds $seconds" \
  "$bench/kezBeastLoadClient handshake -port $plain -c 8 -seconds $seconds" \
  "$bench/kezLoadClient handshake -port $plain -c 8 -seconds $seconds"
scenario "TLS handshakes, 8 at a time" "handshakes_per_s" \
  "$bench/kezClientLoad handshake -tls -port $tls -c 8 -seconds $seconds" - \
  "$bench/kezLoadClient handshake -tls -port $tls -c 8 -seconds $seconds"
