#!/usr/bin/env bash
# WebSocket load test over loopback: bench/kezLoadClient against examples/kezEchoServer, against
# two Boost.Beast echo servers (bench/kezBeastEchoServer: asynchronous, and -sync, thread per
# connection) and against a libwebsockets echo server (bench/kezLwsEchoServer: a context and
# service thread per core), in one run, in plain text and then over TLS (a certificate made with
# the openssl command for the run; ours, asynchronous Beast and libwebsockets, all on OpenSSL).
# Prints, for each scenario, the figures of each server and the ratios ours/Beast async,
# ours/libwebsockets and ours/Beast sync (for latencies, memory and CPU, lower is better).
#
# BEFORE_SERVER=<path of another kezEchoServer build>, e.g. of an older commit, adds it as a
# fifth column ("before", and the ratio ours/before) to the idle, first-byte, handshake,
# 1-connection and 1000-connection scenarios.
#
# ENGINE=events runs our servers on the readiness engine (-engine events) instead of a thread
# per connection; IO_THREADS=N gives it N I/O threads (-iothreads N; default twice the cores,
# where Beast and libwebsockets here run one thread per core).
#
# About 4 minutes; SECONDS_PER_RUN (default 5) sets each echo run, IDLE_SECONDS (default 10) the
# idle hold, IDLE_CONNECTIONS (default 2000) how many connections it holds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${SECONDS_PER_RUN:-5}"
idle_seconds="${IDLE_SECONDS:-10}"
idle_connections="${IDLE_CONNECTIONS:-2000}"
engine="${ENGINE:-threads}"
engine_switches=(-engine "$engine")
[[ -n "${IO_THREADS:-}" ]] && engine_switches+=(-iothreads "$IO_THREADS")
# Each idle connection takes a descriptor in the client and one in each server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
before_server="${BEFORE_SERVER:-}"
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

declare -A port_of pid_of
# start_server <name> <command...>: starts it on a free port, known as <name>.
start_server() {
  local name=$1 port
  shift
  : >"$work/$name.out"  # before the server's shell opens it, or the first look may fail
  "$@" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  pid_of[$name]=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^Server Listening on .*:\([0-9]*\)$/\1/p' "$work/$name.out")
    if [[ -n "$port" ]]; then
      port_of[$name]=$port
      return
    fi
    sleep 0.1
  done
  echo "bench-echo: $name did not start: $(cat "$work/$name.out")" >&2
  exit 1
}

start_server kez build/release/examples/kezEchoServer/kezEchoServer -port 0 "${engine_switches[@]}"
start_server beast build/release/bench/kezBeastEchoServer -port 0
start_server sync build/release/bench/kezBeastEchoServer -port 0 -sync
start_server lws build/release/bench/kezLwsEchoServer -port 0
before=-
if [[ -n "$before_server" ]]; then
  start_server before "$before_server" -port 0
  before=before
fi

/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
start_server kez-tls build/release/examples/kezEchoServer/kezEchoServer -port 0 "${engine_switches[@]}" \
  -cert:"$work/cert.pem" -key:"$work/key.pem"
start_server beast-tls build/release/bench/kezBeastEchoServer -port 0 \
  -cert "$work/cert.pem" -key "$work/key.pem"
start_server lws-tls build/release/bench/kezLwsEchoServer -port 0 \
  -cert "$work/cert.pem" -key "$work/key.pem"

# value <line> <name>: the value of name=value in a line of the load client.
value() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "-" || b == "-" || b + 0 <= 0) print "-"; else printf "%.2f", a / b }'
}

row() { printf '%-36s %-18s %9s %9s %9s %9s %9s %6s %6s %6s %6s\n' "$@"; }
row scenario metric kez beast lws beast_sync before /beast /lws /sync /before

# scenario <label> <metrics> <servers> <client arguments...>: <servers> names five servers in
# the order of the columns, "-" for none.
scenario() {
  local label=$1 metrics=$2 servers=$3
  shift 3
  local -a lines=()
  local name line metric
  for name in $servers; do
    if [[ "$name" == - ]]; then
      lines+=("")
    else
      lines+=("$("$client" "$@" -port "${port_of[$name]}" -pid "${pid_of[$name]}")")
    fi
  done
  for metric in $metrics; do
    local -a v=()
    for line in "${lines[@]}"; do
      if [[ -n "$line" ]]; then v+=("$(value "$line" "$metric")"); else v+=(-); fi
    done
    row "$label" "$metric" "${v[@]}" "$(ratio "${v[0]}" "${v[1]}")" \
      "$(ratio "${v[0]}" "${v[2]}")" "$(ratio "${v[0]}" "${v[3]}")" "$(ratio "${v[0]}" "${v[4]}")"
  done
}

# Idle first, while no earlier load's connections are still winding down.
scenario "$(printf '%s idle connections, %s s' "$idle_connections" "$idle_seconds")" \
  "kib_per_connection server_cpu_s client_cpu_s" "kez beast lws sync $before" \
  idle -c "$idle_connections" -seconds "$idle_seconds"
scenario "first byte, GET, 1 at a time" "p50_us p99_us" "kez - - - $before" firstbyte -n 2000
scenario "first byte, upgrade, 1 at a time" "p50_us p99_us" "kez beast lws sync $before" \
  firstbyte -upgrade -n 2000

echo_metrics="messages_per_s p50_us p99_us server_cpu_us_per_msg"
all="kez beast lws sync -"
scenario "echo 1 conn, 1 in flight, 32 B" "$echo_metrics" "kez beast lws sync $before" \
  echo -c 1 -d 1 -size 32 -seconds "$seconds"
scenario "echo 100 conn, 4 in flight, 32 B" "$echo_metrics" "$all" \
  echo -c 100 -d 4 -size 32 -seconds "$seconds"
scenario "echo 100 conn, 4 in flight, 4 KiB" "$echo_metrics" "$all" \
  echo -c 100 -d 4 -size 4096 -binary -seconds "$seconds"
scenario "echo 1000 conn, 1 in flight, 32 B" "$echo_metrics" "kez beast lws sync $before" \
  echo -c 1000 -d 1 -size 32 -seconds "$seconds"
scenario "echo 1000 conn, 1 in flight, 4 KiB" "$echo_metrics" "kez beast lws sync $before" \
  echo -c 1000 -d 1 -size 4096 -binary -seconds "$seconds"
# The same 1000 beside a reader that stopped (it sends 16 MiB it never reads the echo of):
# backpressure keeps it from holding up the others; stalled_unsent_kib is what the server did
# not take from it.
scenario "echo 1000 conn + 1 stopped reader, 32 B" "$echo_metrics stalled_unsent_kib" \
  "kez beast lws sync $before" echo -c 1000 -d 1 -size 32 -stalled 1 -seconds "$seconds"
scenario "echo 10 conn, 2 in flight, 64 KiB" "mbytes_per_s p50_us p99_us" "$all" \
  echo -c 10 -d 2 -size 65536 -binary -seconds "$seconds"
scenario "handshakes, 8 at a time" "handshakes_per_s p50_us" "kez beast lws sync $before" \
  handshake -c 8 -seconds "$seconds"

# The same load over TLS: the load client's -tls, against the TLS servers (the synchronous
# Beast server is plain only).
tls="kez-tls beast-tls lws-tls - -"
scenario "TLS echo 1 conn, 1 in flight, 32 B" "$echo_metrics" "$tls" \
  echo -tls -c 1 -d 1 -size 32 -seconds "$seconds"
scenario "TLS echo 100 conn, 4 in flight, 32 B" "$echo_metrics" "$tls" \
  echo -tls -c 100 -d 4 -size 32 -seconds "$seconds"
scenario "TLS echo 10 conn, 2 in flight, 64 KiB" "mbytes_per_s p50_us p99_us" "$tls" \
  echo -tls -c 10 -d 2 -size 65536 -binary -seconds "$seconds"
scenario "TLS handshakes, 8 at a time" "handshakes_per_s p50_us" "$tls" \
  handshake -tls -c 8 -seconds "$seconds"
