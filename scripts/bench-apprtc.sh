#!/usr/bin/env bash
# AppRTC signalling benchmark (bench/bench_kezAppRTC) with a table of its figures.
#
# BEFORE_BENCH=<path of another bench_kezAppRTC build>, e.g. one of an older commit's engine with
# this source, runs it first in the same run and adds its figures and the ratios ours/before.
# RelayRedis runs against a redis-server started here. About 3 minutes for ours (RelayEngine sets
# up 9,000 rooms); an engine whose idle connections poll takes minutes more.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh release >/dev/null
# RelayEngine's 9,000 rooms hold 18,000 connections in each of its two processes.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
redis_pid=
trap '[[ -n "$redis_pid" ]] && kill "$redis_pid"; rm -rf "$work"' EXIT

# RelayRedis: the rooms in a redis-server of this run's own, on a free loopback port.
redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work" --save "" --appendonly no \
  >/dev/null &
redis_pid=$!
until redis-cli -p "$redis_port" PING >/dev/null 2>&1; do sleep 0.1; done
export KEZ_BENCH_REDIS="redis://127.0.0.1:$redis_port"

files=()
if [[ -n "${BEFORE_BENCH:-}" ]]; then
  "$BEFORE_BENCH" --benchmark_format=json --benchmark_out="$work/before.json" \
    --benchmark_out_format=json >/dev/null
  files+=("$work/before.json")
fi
build/release/bench/bench_kezAppRTC --benchmark_format=json --benchmark_out="$work/ours.json" \
  --benchmark_out_format=json >/dev/null
files=("$work/ours.json" "${files[@]}")

python3 - "${files[@]}" <<'PYTHON'
import json, sys

runs = [{b["name"]: b for b in json.load(open(f))["benchmarks"]} for f in sys.argv[1:]]
metrics = [("items_per_second", "per_s"), ("p50_us", "p50_us"), ("p99_us", "p99_us")]
head = f"{'benchmark':<58} {'metric':<7} {'kez':>10}"
if len(runs) > 1:
    head += f" {'before':>10} {'ratio':>7}"
print(head)
for name, ours in runs[0].items():
    for key, label in metrics:
        if key not in ours:
            continue
        line = f"{name:<58} {label:<7} {ours[key]:>10.0f}"
        if len(runs) > 1:
            theirs = runs[1].get(name, {}).get(key)
            if theirs is None:
                line += f" {'-':>10} {'-':>7}"
            else:
                ratio = f"{ours[key] / theirs:.2f}" if theirs > 0 else "-"
                line += f" {theirs:>10.0f} {ratio:>7}"
        print(line)
PYTHON
