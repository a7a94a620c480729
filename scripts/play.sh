#!/usr/bin/env bash
# Play in one command: set up and build (quick when done), start a local server
# unless one already listens on 127.0.0.1:11525, then run the client. A server
# started here stops when the client quits.
#
#   bash scripts/play.sh [client options, e.g. --unsafe]
#
# Data (ledger, server identity, server log, client store) lives in
# $XDG_DATA_HOME/vantor-bet, else ~/.local/share/vantor-bet.
# VB_BUILD_DIR picks another build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VB_BUILD_DIR:-build}
host=127.0.0.1
port=11525

bash scripts/setup.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target client server -j"$(nproc)"

if [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
  data="$XDG_DATA_HOME/vantor-bet"
else
  data="$HOME/.local/share/vantor-bet"
fi
(umask 077 && mkdir -p "$data")
log="$data/server.log"

listening() {
  # A plain TCP connect; the server drops it at once for want of a handshake.
  (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null
}

server_pid=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if listening; then
  echo "play: a server already listens on $host:$port; connecting to it"
else
  echo "play: starting a local server on $host:$port (log: $log)"
  "$build/server" serve --listen "$host:$port" </dev/null >>"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    if listening; then break; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      server_pid=
      echo "play: the server did not start; the end of its log:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! listening; then
    echo "play: the server did not start listening within 30 seconds (log: $log)" >&2
    exit 1
  fi
fi

status=0
CLIENT_DB="${CLIENT_DB:-$data/client.db}" "$build/client" "$@" || status=$?
exit "$status"
