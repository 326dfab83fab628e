#!/usr/bin/env bash
# Installs what is missing, builds, and starts the WebRTC signalling server over TLS.
#
#   bash scripts/run.sh [HOST [PORT]] [program switches...]
#
# HOST and PORT (default 127.0.0.1 and 8443) are where the signalling server listens; switches
# such as "-server -server.port 4000" or "-engine threads" go to the program (its servers run on
# the readiness engine, -engine events, unless the switches say otherwise). The server runs in run/, a working
# folder outside the tracked files, holding the page template and a self-signed kez.pem made on
# the first run. The console stays open for commands: HELP lists them, EXIT (or Ctrl-C) stops.
set -euo pipefail
cd "$(dirname "$0")/.."

host=127.0.0.1
port=8443
if [[ $# -gt 0 && $1 != -* ]]; then host=$1; shift; fi
if [[ $# -gt 0 && $1 != -* ]]; then port=$1; shift; fi
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "run: the port must be a number from 1 to 65535, not '$port'" >&2
  exit 2
fi
port=$((10#$port))
if ! [[ $host =~ ^[A-Za-z0-9._:-]+$ ]]; then
  echo "run: the host must be a name or an address, not '$host'" >&2
  exit 2
fi

bash scripts/setup.sh
bash scripts/build.sh release
program="$PWD/build/release/app/kezWebRTCServer"

if [[ ! -f app/kezAppRTC.htm ]]; then
  echo "run: app/kezAppRTC.htm (the signalling page's template) is missing" >&2
  exit 1
fi
mkdir -p run
cp app/kezAppRTC.htm run/kezAppRTC.htm

# The certificate and its key in one file, readable by its owner only.
if [[ ! -s run/kez.pem ]]; then
  san="DNS:localhost,IP:127.0.0.1"
  if [[ $host != localhost && $host != 127.0.0.1 ]]; then
    if [[ $host =~ ^[0-9.]+$ || $host == *:* ]]; then san+=",IP:$host"; else san+=",DNS:$host"; fi
  fi
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=$host" \
      -addext "subjectAltName=$san" -keyout run/kez.key.tmp -out run/kez.crt.tmp 2>/dev/null
    cat run/kez.crt.tmp run/kez.key.tmp > run/kez.pem
    rm -f run/kez.key.tmp run/kez.crt.tmp
  )
  echo "run: made run/kez.pem, a self-signed certificate for $san"
fi

room=$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')
cat <<MESSAGE
run: open https://$host:$port/r/$room in two browser tabs (accept the self-signed certificate
     once in each browser). Type HELP for the console's commands, EXIT to stop.
MESSAGE

# The program reads its console from a pipe that gets the two start-up commands first and then
# the operator's lines.
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/console"
cd run
# The readiness engine serves the browsers unless the switches name an engine.
engine=(-engine events)
for switch in "$@"; do [[ $switch == -engine* ]] && engine=(); done
"$program" "${engine[@]}" "$@" <"$fifo_dir/console" &
pid=$!
# Ctrl-C reaches the script; the program stops on SIGTERM.
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
exec 3>"$fifo_dir/console"
printf '%s\n' \
  "{\"message\":\"ssl\",\"params\":{\"ssl\":{\"enabled\":true,\"certfile\":\"kez.pem\",\"keyfile\":\"kez.pem\",\"rootcertfile\":\"kez.pem\",\"password\":\"\",\"port\":$port}}}" \
  "{\"message\":\"start\",\"params\":{\"host\":\"$host\",\"port\":$port}}" >&3
# Reads with a time-out so that a program that ended on its own (a port in use, say) is noticed.
while kill -0 "$pid" 2>/dev/null; do
  if IFS= read -r -t 1 line; then
    printf '%s\n' "$line" >&3 2>/dev/null || break
    [[ ${line^^} == EXIT ]] && break
  elif (($? <= 128)); then
    break  # end of the operator's input: the server keeps serving until Ctrl-C
  fi
done
exec 3>&-
while kill -0 "$pid" 2>/dev/null; do wait "$pid" || true; done
