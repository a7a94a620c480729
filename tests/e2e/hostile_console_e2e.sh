#!/usr/bin/env bash
# The operator's console under hostile names: REGISTER and AUTH with ESC
# sequences, C1 controls, bytes that are not UTF-8 and names of 60,000 characters are
# refused; an account named with ESC before names were checked still logs in,
# and when its open round is found after a crash, the recovery line shows the
# name escaped. Nothing raw reaches the server's output. Then SIGHUP (the
# operator's terminal closed) settles an open round and the server exits 0.
source "$(dirname "$0")/hostile_e2e_lib.sh"

logins() {
  "$python" "$here/hostile_logins.py" "$@" --port "$port" || fail "scenario $1 failed"
}

# hold_round USER [PASSWORD]: a player with an open crash round, in the background.
hold_round() {
  "$python" "$here/hostile_logins.py" hold --port "$port" --user "$1" ${2:+--password "$2"} \
    >"$work/hold.out" 2>&1 &
  hold_pid=$!
  for _ in $(seq 1 600); do
    grep -q 'ROUND OPEN' "$work/hold.out" && return 0
    kill -0 "$hold_pid" 2>/dev/null || { cat "$work/hold.out" >&2; fail "the player did not open a round"; }
    sleep 0.05
  done
  fail "the player did not open a round in time"
}

# No control character but the line feed, and no C1 control, in what the server printed.
no_raw_controls() {
  "$python" - "$work/server.out" "$work/server.err" <<'PY' || fail "the server printed raw control characters"
import re, sys
bad = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
found = False
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    for m in bad.finditer(data):
        found = True
        print(f"{path}: raw {m.group()!r} at byte {m.start()}: {data[max(0, m.start() - 40):m.end() + 40]!r}")
sys.exit(1 if found else 0)
PY
}

evil=$'\e[2Jevil\a'
start_server
stop_server
# An account from before names were checked, its password still in clear.
ledger_sql "INSERT INTO users (username, hashed_password, account_id, balance) VALUES (:'v1', 'pw', 4242, 1000)" \
  "$evil"

start_server
logins names
hold_round "$evil" pw
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
wait "$hold_pid" || true

start_server
grep -q 'abandoned crash play .* of \\x1b\[2Jevil\\x07: stake of 7 Kr' "$work/server.out" \
  || { cat "$work/server.out" >&2; fail "the recovery line does not show the name escaped"; }
no_raw_controls

hold_round sighup
kill -HUP "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "the server exited with status $status after SIGHUP"
wait "$hold_pid" || true
grep -q 'stopped: every connection closed' "$work/server.out" || fail "SIGHUP did not stop the server cleanly"
no_raw_controls
audit_clean
echo "PASS"
