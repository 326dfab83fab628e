#!/usr/bin/env bash
# Broadcast fan-out across servers that share broadcasts through Redis, over loopback:
# bench/kezLoadClient fanout against examples/kezEchoServer, first one server on its own (no
# Redis: the baseline), then three servers with -redis on one redis-server started here, the
# clients spread over them in turn. One client keeps broadcasts in flight ("broadcast:TEXT");
# prints deliveries per second, the latency of each delivery and the time until a broadcast had
# reached every client.
#
# CLIENTS (default 300), INFLIGHT (default 4), SIZE (default 64 bytes) and SECONDS_PER_RUN
# (default 5) set the load; ENGINE=events runs the servers on the readiness engine. About 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."

clients="${CLIENTS:-300}"
inflight="${INFLIGHT:-4}"
size="${SIZE:-64}"
seconds="${SECONDS_PER_RUN:-5}"
engine="${ENGINE:-threads}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bash scripts/build.sh release >/dev/null

client=build/release/bench/kezLoadClient
server=build/release/examples/kezEchoServer/kezEchoServer
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

declare -A port_of
# start_server <name> <switches...>: an echo server on a free port, port_of[name]. With -redis it
# waits for the link to Redis too.
start_server() {
  local name=$1 port
  shift
  : >"$work/$name.out"
  "$server" -host 127.0.0.1 -port 0 -log -engine "$engine" "$@" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do
    port=$(sed -n 's/^Server Listening on .*:\([0-9]*\)$/\1/p' "$work/$name.out")
    if [[ -n "$port" ]] && { [[ " $* " != *" -redis "* ]] || grep -q '^lb connect$' "$work/$name.out"; }; then
      port_of[$name]=$port
      return
    fi
    sleep 0.1
  done
  echo "bench-redis: $name did not start: $(cat "$work/$name.out")" >&2
  exit 1
}

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work" --save "" --appendonly no \
  >"$work/redis.out" 2>&1 &
pids+=("$!")
until redis-cli -p "$redis_port" PING >/dev/null 2>&1; do sleep 0.1; done
url="redis://127.0.0.1:$redis_port"

fanout() {
  "$client" fanout -ports "$1" -c "$clients" -d "$inflight" -size "$size" -seconds "$seconds"
}

start_server alone
one=$(fanout "${port_of[alone]}")
kill "${pids[-1]}"

for name in s1 s2 s3; do start_server "$name" -redis "$url" -lbguid "$name"; done
three=$(fanout "${port_of[s1]},${port_of[s2]},${port_of[s3]}")

python3 - "$one" "$three" <<'PYTHON'
import sys

runs = [dict(pair.split("=", 1) for pair in line.split()) for line in sys.argv[1:]]
labels = ["one server, no Redis", "three servers on Redis"]
keys = ["deliveries_per_s", "broadcasts_per_s", "p50_us", "p99_us", "all_p50_us", "all_p99_us"]
print(f"connections={runs[0]['connections']} inflight={runs[0]['inflight']} size={runs[0]['size']}")
print(f"{'setup':<24}" + "".join(f"{key:>18}" for key in keys))
for label, run in zip(labels, runs):
    print(f"{label:<24}" + "".join(f"{run[key]:>18}" for key in keys))
PYTHON
