#!/usr/bin/env bash
# HTTP/2 load test over loopback: h2load against kezEchoServer -http2 serving a folder and, in
# the same run, against nghttpd (nghttp2's own server) serving the same folder, cleartext and
# TLS; then h2load --h1 against our HTTP/1.1 as a baseline. Prints requests/s and latency
# percentiles of each, the servers' CPU time per 1000 requests (user + system, from /proc), and
# the ratios ours/nghttpd. About twenty seconds; REQUESTS (per small-file run, default 100000)
# changes that; ENGINE=events runs our servers on the readiness engine, IO_THREADS=N with N I/O
# threads (default twice the cores), NGHTTPD_THREADS=N nghttpd with N (default one, its own:
# with the load client on the same cores, a server's second thread costs the client CPU time).
set -euo pipefail
cd "$(dirname "$0")/.."

requests="${REQUESTS:-100000}"
engine="${ENGINE:-threads}"
engine_switches=(-engine "$engine")
[[ -n "${IO_THREADS:-}" ]] && engine_switches+=(-iothreads "$IO_THREADS")
nghttpd_threads="${NGHTTPD_THREADS:-1}"

if ! command -v nghttpd >/dev/null || ! command -v h2load >/dev/null; then
  echo "bench-h2: installing nghttp2-server and nghttp2-client"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
    nghttp2-server nghttp2-client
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

mkdir "$work/root"
head -c 1024 /dev/urandom | base64 -w 76 >"$work/root/small.html"
head -c 1048576 /dev/urandom >"$work/root/big.bin"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=127.0.0.1 -days 1 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {  # wait_port <port> <name>
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return; fi
    sleep 0.1
  done
  echo "bench-h2: $2 did not start" >&2
  exit 1
}

echo_server=build/release/examples/kezEchoServer/kezEchoServer
ours_plain=$(free_port)
"$echo_server" -host 127.0.0.1 -port "$ours_plain" "${engine_switches[@]}" -http2 -keepalive \
  -docroot:"$work/root" >"$work/ours_plain.log" 2>&1 &
pids+=($!)
ours_tls=$(free_port)
"$echo_server" -host 127.0.0.1 -port "$ours_tls" "${engine_switches[@]}" -http2 \
  -docroot:"$work/root" -cert:"$work/both.pem" >"$work/ours_tls.log" 2>&1 &
pids+=($!)
ref_plain=$(free_port)
nghttpd --no-tls -n "$nghttpd_threads" -d "$work/root" "$ref_plain" >"$work/ref_plain.log" 2>&1 &
pids+=($!)
ref_tls=$(free_port)
nghttpd -n "$nghttpd_threads" -d "$work/root" "$ref_tls" "$work/key.pem" "$work/cert.pem" >"$work/ref_tls.log" 2>&1 &
pids+=($!)
for port in "$ours_plain" "$ours_tls" "$ref_plain" "$ref_tls"; do wait_port "$port" "server on $port"; done
# A served folder's files are not changed seconds before they are asked for; ours keeps small
# files in memory only once they have not changed for two seconds.
sleep 2

# The CPU time a process has used, user and system, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# run <label> <server pid> <url> <h2load options...>: one h2load run; prints requests/s, p50 and
# p99 (ms) and the server's CPU ms per 1000 requests.
run() {
  local label=$1 pid=$2 url=$3
  shift 3
  local log="$work/$label.log"
  rm -f "$log"
  local before after
  before=$(cpu_ticks "$pid")
  h2load "$@" --log-file="$log" "$url" >"$work/$label.out" 2>&1 || true
  after=$(cpu_ticks "$pid")
  local rate succeeded cpu
  rate=$(awk '/^finished in/ { gsub(",", "", $4); print $4; exit }' "$work/$label.out")
  succeeded=$(awk '/^requests:/ { print $8; exit }' "$work/$label.out")
  cpu=$(awk -v a="$before" -v b="$after" -v t="$ticks_per_second" -v n="${succeeded:-0}" \
    'BEGIN { printf (n > 0 ? "%.2f" : "-"), (b - a) * 1000 / t / (n / 1000) }')
  local percentiles
  percentiles=$(awk '{ print $3 }' "$log" 2>/dev/null | sort -n | awk '
    { v[NR] = $1 }
    END { if (NR == 0) { print "- -"; exit }
          printf "%.2f %.2f", v[int(NR * 0.5) + (NR * 0.5 > int(NR * 0.5))] / 1000,
                              v[int(NR * 0.99) + (NR * 0.99 > int(NR * 0.99))] / 1000 }')
  echo "${rate:-0} $percentiles $cpu"
}

printf "%-12s %-6s %10s %7s %7s %7s   %10s %7s %7s %7s   %6s\n" run scheme "ours req/s" "p50 ms" \
  "p99 ms" "CPU ms" "nghttpd" "p50 ms" "p99 ms" "CPU ms" ratio
for scheme in http https; do
  if [[ $scheme == http ]]; then
    ours=$ours_plain ref=$ref_plain ours_pid=${pids[0]} ref_pid=${pids[2]}
  else
    ours=$ours_tls ref=$ref_tls ours_pid=${pids[1]} ref_pid=${pids[3]}
  fi
  while read -r label path options; do
    # shellcheck disable=SC2086
    read -r ours_rate ours_p50 ours_p99 ours_cpu <<<"$(run "ours_${scheme}_$label" "$ours_pid" \
      "$scheme://127.0.0.1:$ours$path" $options)"
    # shellcheck disable=SC2086
    read -r ref_rate ref_p50 ref_p99 ref_cpu <<<"$(run "ref_${scheme}_$label" "$ref_pid" \
      "$scheme://127.0.0.1:$ref$path" $options)"
    ratio=$(awk -v a="$ours_rate" -v b="$ref_rate" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')
    printf "%-12s %-6s %10s %7s %7s %7s   %10s %7s %7s %7s   %6s\n" "$label" "$scheme" \
      "$ours_rate" "$ours_p50" "$ours_p99" "$ours_cpu" "$ref_rate" "$ref_p50" "$ref_p99" \
      "$ref_cpu" "$ratio"
  done <<EOF
c1-m1 /small.html -n $((requests / 4)) -c 1 -m 1
c10-m10 /small.html -n $requests -c 10 -m 10
c100-m10 /small.html -n $requests -c 100 -m 10
1MiB-c4-m4 /big.bin -n 200 -c 4 -m 4
EOF
done
# Our HTTP/1.1 answers close their connection: every request is a connection of its own, and more
# than about 20,000 in a row run out of loopback ports held in TIME-WAIT.
h1_requests=$((requests < 20000 ? requests : 20000))
read -r h1_rate h1_p50 h1_p99 h1_cpu <<<"$(run ours_h1 "${pids[0]}" \
  "http://127.0.0.1:$ours_plain/small.html" --h1 -n "$h1_requests" -c 10)"
printf "%-12s %-6s %10s %7s %7s %7s   (HTTP/1.1 baseline, 10 connections)\n" "h1-c10" http \
  "$h1_rate" "$h1_p50" "$h1_p99" "$h1_cpu"
