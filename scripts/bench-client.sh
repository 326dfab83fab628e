#!/usr/bin/env bash
# Client load test over loopback: our WebSocket client (bench/kezClientLoad, one TkezWSClient
# per connection) against the asynchronous Boost.Beast echo server (bench/kezBeastEchoServer),
# beside a Boost.Beast client with a thread per connection (bench/kezBeastLoadClient) and our
# epoll load client (bench/kezLoadClient, the ceiling), in one run. Each connection keeps one
# text message in flight. Prints each client's figures and the ratios ours/Beast and
# ours/epoll (for latencies, lower is better).
#
# About a minute; SECONDS_PER_RUN (default 5) sets each run, CONNECTIONS (default "1 100") the
# connection counts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${SECONDS_PER_RUN:-5}"
connection_counts="${CONNECTIONS:-1 100}"
bash scripts/build.sh release >/dev/null

bench=build/release/bench
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

: >"$work/server.out"
"$bench/kezBeastEchoServer" -port 0 >"$work/server.out" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Server Listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
  [[ -n "$port" ]] && break
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "bench-client: the Beast echo server did not start: $(cat "$work/server.out")" >&2
  exit 1
fi

# value <line> <name>: the value of name=value in a line of a load client.
value() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "" || b == "" || b + 0 <= 0) print "-"; else printf "%.2f", a / b }'
}

row() { printf '%-32s %-15s %9s %9s %9s %7s %7s\n' "$@"; }
row scenario metric kez beast epoll /beast /epoll

for connections in $connection_counts; do
  for size in 32 4096; do
    common=(-port "$port" -c "$connections" -size "$size" -seconds "$seconds")
    ours=$("$bench/kezClientLoad" "${common[@]}")
    beast=$("$bench/kezBeastLoadClient" "${common[@]}")
    epoll=$("$bench/kezLoadClient" echo "${common[@]}" -d 1)
    label="$connections conn, 1 in flight, $size B"
    for metric in messages_per_s p50_us p99_us; do
      a=$(value "$ours" "$metric")
      b=$(value "$beast" "$metric")
      c=$(value "$epoll" "$metric")
      row "$label" "$metric" "$a" "$b" "$c" "$(ratio "$a" "$b")" "$(ratio "$a" "$c")"
    done
  done
done
