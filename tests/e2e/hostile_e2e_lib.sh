# Shared by the hostile-client end-to-end scripts (sourced, not run): the real
# server on a free loopback port with its own ledger and identity, the peers
# of hostile_clients.py against it, and the ledger audit afterwards.
#
#   build folder: $1, else $VB_BUILD_DIR, else build

set -euo pipefail

build=${1:-${VB_BUILD_DIR:-build}}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vb-hostile-XXXXXX")
source "$here/ledger_backend_lib.sh"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
server_pid=
port=

cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  ledger_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/server.err" ]; then
    echo "--- server errors (last 40 lines) ---" >&2
    tail -n 40 "$work/server.err" >&2
  fi
  exit 1
}

# Sanitizer builds need several times the memory; the bounds scale with it.
# (Measured in a plain build: 1000 idle TLS peers ~70 MiB, the waves of bad
# input or of dropped peers ~15 MiB; under ASan ~650 and ~85 MiB.)
memory_factor() {
  if grep -q -a __asan_init "$build/server"; then echo 4; elif grep -q -a __tsan_init "$build/server"; then echo 6; else echo 1; fi
}

# start_server [serve options...]: sets server_pid and port.
start_server() {
  # AddressSanitizer keeps freed memory in quarantine (256 MiB by default);
  # with a small one, growth between waves means memory really kept.
  if [ "$(memory_factor)" -gt 1 ]; then export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"; fi
  # Every idle peer is a descriptor on both ends.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 4096 2>/dev/null || true
  # Emptied before the start: the new server's redirection could come after
  # the first look below, which would then read the last server's address.
  : >"$work/server.out"
  "$build/server" serve --listen 127.0.0.1:0 --db "$ledger" --identity "$work/identity" "$@" \
    </dev/null >"$work/server.out" 2>>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 600); do
    if grep -q 'listening on ' "$work/server.out"; then
      port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || fail "the server did not start"
    sleep 0.05
  done
  fail "the server did not start listening"
}

# hostile SCENARIO [options...]: the peers and the player against the server.
hostile() {
  "$python" "$here/hostile_clients.py" "$@" --port "$port" --cert "$work/identity/cert.pem" \
    --server-pid "$server_pid" || fail "scenario $1 failed"
}

# stop_server: the server must still be up, stop on SIGTERM and exit 0.
stop_server() {
  kill -0 "$server_pid" 2>/dev/null || fail "the server died"
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" -eq 0 ] || fail "the server exited with status $status after SIGTERM"
}

# audit_clean: the books balance to the Kr and no stake is left pending.
audit_clean() {
  local status=0
  "$build/server" audit --db "$ledger" >"$work/audit.out" 2>&1 || status=$?
  cat "$work/audit.out"
  [ "$status" -eq 0 ] || fail "the audit found discrepancies (status $status)"
  grep -q ' and 0 pending plays$' "$work/audit.out" || fail "stakes were left pending"
}
