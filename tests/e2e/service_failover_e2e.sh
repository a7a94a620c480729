#!/usr/bin/env bash
# One service of two server instances on one PostgreSQL ledger, behind
# HAProxy with the README's configuration (its addresses swapped for loopback
# ports; HAProxy runs in the foreground as this user, with its own runtime
# socket): both instances serve the one identity, the real client and scripted
# players land on both and play every game. One instance (the client's) is
# killed with SIGKILL while crash rounds and blackjack hands are open on it:
#   - the other instance keeps serving its players without a pause;
#   - the dead instance's stakes stay reserved while its lease runs, then the
#     survivor recovers each exactly once (abandoned, stake lost, one line
#     each);
#   - its players reconnect through HAProxy (the client to the same pinned
#     key) and play on, the games the dead instance held once recovered;
#   - the audit balances before, at and after the kill;
#   - the killed instance restarted rejoins (HAProxy sends it players again)
#     and recovers nothing twice;
#   - the instances trust HAProxy's PROXY headers and see each player's own
#     address: they admit one connection per address, and every player comes
#     from a loopback address of its own (seen as HAProxy's one address, all
#     but one would be refused); a connection straight from HAProxy's address
#     without a header is dropped, and nothing else is (health checks
#     included).
# Runs on PostgreSQL only; without HAProxy or PostgreSQL it is skipped.
set -euo pipefail
haproxy=$(command -v haproxy || true)
[ -n "$haproxy" ] || [ ! -x /usr/sbin/haproxy ] || haproxy=/usr/sbin/haproxy
if [ -z "$haproxy" ]; then
  echo "cannot run: HAProxy is not installed" >&2
  exit 77
fi
export VB_E2E_LEDGER=postgres
source "$(dirname "$0")/server_e2e_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
lease=3

declare -A pid port id
haproxy_pid=
players_pid=
late_pid=

service_cleanup() {
  for p in "$players_pid" "$late_pid" "${pid[a]:-}" "${pid[b]:-}" "$haproxy_pid"; do
    [ -z "$p" ] || kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  cleanup
}
trap service_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$haproxy_pid" ]; then
    echo "--- HAProxy: instance, connections now, so far, status ---" >&2
    hap "show stat" | cut -d, -f1,2,5,8,18 | grep '^vantor_bet_instances' >&2 || true
  fi
  if tmx has-session -t client 2>/dev/null; then
    echo "--- client screen ---" >&2
    tmx capture-pane -p -J -S - -t client | tail -n 30 >&2 || true
  fi
  for f in a/server.out a/server.err b/server.out b/server.err haproxy.log players.out late.out; do
    [ -s "$work/$f" ] && { echo "--- $f (last 30 lines) ---" >&2; tail -n 30 "$work/$f" >&2; }
  done
  exit 1
}

# The last lines of the board, where its keys are.
board_end() { screen | sed '/^[[:space:]]*$/d' | tail -n 3; }

free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_instance NAME [PORT]: `serve` with the data folder and the copy of the
# identity of instance NAME, on the shared ledger.
start_instance() {
  local name=$1 listen=127.0.0.1:${2:-0}
  local dir=$work/$name
  : >"$dir/server.out"
  XDG_DATA_HOME=$dir/data "$build/server" serve --listen "$listen" --db "$ledger" \
    --identity "$dir/identity" --lease-seconds "$lease" --trusted-proxy 127.0.0.1 --max-per-source 1 \
    </dev/null >"$dir/server.out" 2>>"$dir/server.err" &
  pid[$name]=$!
  for _ in $(seq 1 600); do
    if grep -q 'listening on ' "$dir/server.out"; then
      port[$name]=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$dir/server.out")
      return 0
    fi
    kill -0 "${pid[$name]}" 2>/dev/null || fail "instance $name did not start"
    sleep 0.05
  done
  fail "instance $name did not start listening"
}

stop_instance() {
  local name=$1 status=0
  kill -TERM "${pid[$name]}"
  wait "${pid[$name]}" || status=$?
  pid[$name]=
  [ "$status" -eq 0 ] || fail "instance $name exited with status $status after SIGTERM"
}

# hap COMMAND: HAProxy's answer on its runtime socket.
hap() {
  "$python" - "$work/haproxy.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
sys.stdout.write(out.decode())
PY
}

# server_stat NAME FIELD: one field of `show stat` for instance NAME
# (status UP/DOWN, scur connections now, stot connections so far).
server_stat() {
  hap "show stat" | "$python" -c '
import csv, sys
rows = csv.DictReader(l[2:] if l.startswith("# ") else l for l in sys.stdin if l.strip())
print(next(r[sys.argv[2]] for r in rows if r["pxname"] == "vantor_bet_instances" and r["svname"] == sys.argv[1]))
' "$1" "$2"
}

wait_status() {  # NAME STATUS
  for _ in $(seq 1 300); do
    [ "$(server_stat "$1" status)" = "$2" ] && return 0
    sleep 0.1
  done
  fail "HAProxy never saw instance $1 $2 (it shows $(server_stat "$1" status))"
}

ledger_rows() { psql "$ledger" -qXAt -F ' ' -v ON_ERROR_STOP=1 -c "$1"; }

audit() {  # label: the books of the whole service balance
  "$build/server" audit --db "$ledger" >"$work/audit.out" 2>&1 || { cat "$work/audit.out" >&2; fail "audit $1"; }
}

# Stakes recovered by instance NAME, as "session_id stake" lines.
recovered_by() {
  sed -n 's/^abandoned [a-z]* play \([0-9a-f-]*\) of .*: stake of \([0-9]*\) Kr not returned.*/\1 \2/p' \
    "$work/$1/server.out" | LC_ALL=C sort
}

# start_players NAME COUNT USER [OPTION...]: COUNT scripted players through
# HAProxy, output in NAME.out; returns once all are logged in, their process
# in started_pid.
start_players() {
  local name=$1 count=$2 user=$3
  shift 3
  "$python" "$here/service_players.py" --port "$lb_port" --cert "$work/identity/cert.pem" \
    --players "$count" --user "$user" "$@" >"$work/$name.out" 2>&1 &
  started_pid=$!
  for _ in $(seq 1 1200); do
    if grep -q 'player(s) logged in' "$work/$name.out" 2>/dev/null; then
      ! grep -q '^FAIL: ' "$work/$name.out" || fail "not all the $name logged in"
      return 0
    fi
    kill -0 "$started_pid" 2>/dev/null || fail "the $name did not start"
    sleep 0.1
  done
  fail "the $name did not log in within 120 s"
}

# deal_open_hand: Space until a hand waits on the player's turn (a natural is
# over at once, a refused deal shows its error: deal again). Space on an open
# hand does nothing, so a board drawn late costs one more try, no more.
deal_open_hand() {
  for _ in $(seq 1 40); do
    key Space
    for _ in $(seq 1 20); do
      board_end | grep -qF '[H]it [S]tand' && return 0
      board_end | grep -qE '\[SPACE\] New hand|ERROR:' && break
      sleep 0.05
    done
    sleep 0.5
  done
  fail "no open blackjack hand after 40 deals"
}

# --- two instances of one identity on one ledger ------------------------------
"$build/server" init-identity "$work/identity" >/dev/null
expected=$(fingerprint_of "$work/identity")
for name in a b; do
  mkdir -p "$work/$name"
  cp -a "$work/identity" "$work/$name/identity"
  start_instance "$name"
  grep -qF "server key fingerprint (SHA-256): $expected" "$work/$name/server.out" \
    || fail "instance $name printed another fingerprint than openssl computes"
  id[$name]=$(cat "$work/$name/data/vantor-bet/instance-id")
done
[ "${id[a]}" != "${id[b]}" ] || fail "two data folders gave one instance id"

# --- HAProxy with the README's configuration ---------------------------------
awk '/^## Growing past one machine/ { on = 1 } on && /^```haproxy$/ { take = 1; next }
     take && /^```$/ { exit } take { print }' "$repo/README.md" >"$work/readme.cfg"
[ -s "$work/readme.cfg" ] || fail "the README shows no haproxy configuration"
# start_balancer: HAProxy on a free port (another port when a program of
# another test took that one first).
start_balancer() {
  for _ in 1 2 3; do
    lb_port=$(free_port)
    {
      printf 'global\n    stats socket %s mode 600 level admin\n    log stderr local0\n\n' "$work/haproxy.sock"
      sed -e "s/^\(    bind \):11525$/\1127.0.0.1:$lb_port/" \
          -e "s/^\(    server a \)10\.0\.0\.11:11525$/\1127.0.0.1:${port[a]}/" \
          -e "s/^\(    server b \)10\.0\.0\.12:11525$/\1127.0.0.1:${port[b]}/" "$work/readme.cfg"
    } >"$work/haproxy.cfg"
    for line in "bind 127.0.0.1:$lb_port" "server a 127.0.0.1:${port[a]}" "server b 127.0.0.1:${port[b]}"; do
      grep -qF "    $line" "$work/haproxy.cfg" || fail "the README's configuration has no line to become: $line"
    done
    "$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    haproxy_pid=$!
    for _ in $(seq 1 200); do
      kill -0 "$haproxy_pid" 2>/dev/null || break
      # A socket left by an HAProxy that failed after making it answers nothing.
      hap "show info" >/dev/null 2>&1 && return 0
      sleep 0.05
    done
    kill -KILL "$haproxy_pid" 2>/dev/null || true
    wait "$haproxy_pid" 2>/dev/null || true
    haproxy_pid=
    rm -f "$work/haproxy.sock"
    grep -q 'cannot bind socket' "$work/haproxy.log" || break
  done
  fail "HAProxy did not start"
}
start_balancer
wait_status a UP
wait_status b UP

# Straight to an instance from the trusted address, no header: dropped, with its line.
"$python" - "${port[a]}" <<'PY' || fail "instance a served a connection from the trusted address without a PROXY header"
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
try:
    ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), 10)).close()
except (OSError, ssl.SSLError):
    sys.exit(0)
sys.exit(1)
PY
dropped() { cat "$work/a/server.err" "$work/b/server.err" 2>/dev/null | grep -c 'dropped a connection from trusted proxy' || true; }
for _ in $(seq 1 50); do [ "$(dropped)" -ge 1 ] && break; sleep 0.1; done
grep -q 'dropped a connection from trusted proxy 127.0.0.1: no PROXY protocol version 2 signature' "$work/a/server.err" \
  || fail "instance a did not report the connection without a header"

# --- the client first: the one connection through HAProxy shows its instance ---
start_client "127.0.0.1:$lb_port"
wait_for "Type 'help' for available commands."
wait_for "Fingerprint: $expected"
credentials_prompt register alice 'open sesame'
wait_for "Successfully registered as alice"
credentials_prompt login alice 'open sesame'
wait_for "Logged in as alice"
victim=
for name in a b; do [ "$(server_stat "$name" scur)" = 1 ] && victim=$name; done
[ -n "$victim" ] || fail "cannot tell which instance the client is on"
if [ "$victim" = a ]; then survivor=b; else survivor=a; fi
echo "the client is on instance $victim"

start_players players 6 p --think 1500 --source 127.0.0.10
players_pid=$started_pid
for name in a b; do
  [ "$(server_stat "$name" scur)" -ge 2 ] || fail "HAProxy gave instance $name fewer than two players"
done

type_line "play slots"
wait_for "=== SLOTS ==="
key Space
wait_for_re 'No win\.|(Won|BIG WIN!|MEGA WIN!) [0-9]+ Kr'
key q
play_roulette_spin
play_crash_round
# A hand left open on the instance about to die.
type_line "play blackjack"
wait_for "=== BLACKJACK ==="
deal_open_hand

# Longer than a lease with both alive: nothing may be recovered from a live instance.
sleep $((lease + 2))
audit "with both instances serving"
for name in a b; do
  [ -z "$(recovered_by "$name")" ] || fail "instance $name recovered stakes of a live instance"
done

# --- SIGKILL in the middle of open rounds and hands ---------------------------
[ "$(ledger_rows "SELECT instance_id FROM pending_plays WHERE username = 'alice'")" = "${id[$victim]}" ] \
  || fail "the client's hand is not held by instance $victim, the one HAProxy shows it on"
open_games() {  # of the players on the instance to be killed
  ledger_rows "SELECT DISTINCT game_type FROM pending_plays
               WHERE instance_id = '${id[$victim]}' AND username <> 'alice' ORDER BY 1" | tr '\n' ' '
}
for _ in $(seq 1 400); do
  [ "$(open_games)" = "blackjack crash " ] && break
  sleep 0.05
done
[ "$(open_games)" = "blackjack crash " ] || fail "the players of instance $victim never had a crash round and a blackjack hand open at once"
kill -KILL "${pid[$victim]}"
wait "${pid[$victim]}" 2>/dev/null || true
pid[$victim]=
killed_at=$(date +%s.%N)
ledger_rows "SELECT session_id, bet_amount FROM pending_plays WHERE instance_id = '${id[$victim]}'" \
  | LC_ALL=C sort >"$work/dead.stakes"
ledger_rows "SELECT DISTINCT username FROM pending_plays WHERE instance_id = '${id[$victim]}'" >"$work/dead.users"
audit "of the ledger the killed instance left"

# The client's connection is gone. A hand on the player's turn cannot be left
# without a server, so the player quits and starts the client again: back to
# the last address, through HAProxy, to an instance serving the pinned key.
key h
wait_for "ERROR: Connection lost"
key C-c
wait_for "CLIENT_EXIT="
start_client
wait_for "Connected to 127.0.0.1:$lb_port with ping delay:" 20
wait_for "Authenticated as alice"
screen | grep -qF "First contact" && fail "the client was shown another key on reconnecting"

wait_status "$victim" DOWN
# The survivor recovers the dead instance's stakes once its lease lapses, in
# one transaction, each exactly as a restart records it.
for _ in $(seq 1 $(((lease + 20) * 10))); do
  grep -q "^instance ${id[$victim]} at 127.0.0.1:${port[$victim]} stopped renewing its lease" "$work/$survivor/server.out" && break
  sleep 0.1
done
recovered_at=$(date +%s.%N)
grep -q "^instance ${id[$victim]} at 127.0.0.1:${port[$victim]} stopped renewing its lease" "$work/$survivor/server.out" \
  || fail "the survivor did not recover the dead instance's games within $((lease + 20)) s of the kill"
sleep 0.5  # the recovery's lines follow its header
diff -u "$work/dead.stakes" <(recovered_by "$survivor") >/dev/null \
  || fail "the survivor recovered other stakes than the dead instance held: $(diff "$work/dead.stakes" <(recovered_by "$survivor") | head -5)"
while read -r sid bet; do
  row=$(ledger_rows "SELECT bet_amount, winnings FROM plays WHERE session_id = '$sid'")
  [ "$row" = "$bet 0" ] || fail "recovered stake $sid is not a lost play of $bet Kr: $row"
done <"$work/dead.stakes"
[ -z "$(ledger_rows "SELECT session_id FROM pending_plays WHERE instance_id = '${id[$victim]}'")" ] \
  || fail "stakes of the dead instance still pending after the recovery"
audit "after the recovery"

# Once the dead instance's hand is recovered the client deals again.
type_line "play blackjack"
wait_for "=== BLACKJACK ==="
deal_open_hand
key s
wait_for_re 'Win! Won|Push\. Bet returned\.|Dealer wins\.|Bust\.'
key q
quit_client

# --- the killed instance rejoins, recovers nothing twice, gets players -------
start_instance "$victim" "${port[$victim]}"
[ "$(cat "$work/$victim/data/vantor-bet/instance-id")" = "${id[$victim]}" ] || fail "the restarted instance has another id"
wait_status "$victim" UP
[ -z "$(recovered_by "$victim")" ] || fail "the restarted instance recovered stakes again: $(recovered_by "$victim" | head -3)"
start_players late 2 q --source 127.0.0.20
late_pid=$started_pid
[ "$(server_stat "$victim" scur)" -ge 1 ] || fail "HAProxy sent no new player to the restarted instance"
"$build/server" instances --db "$ledger" >"$work/instances.out" || fail "server instances failed"
for name in a b; do
  grep -qE "^${id[$name]} +127\.0\.0\.1:${port[$name]} .* live " "$work/instances.out" \
    || fail "server instances does not show instance $name live at its address: $(cat "$work/instances.out")"
done
sleep 8  # everyone plays on, the reconnected players their crash rounds and hands too

kill -TERM "$players_pid" "$late_pid"
status=0
wait "$players_pid" || status=$?
players_pid=
[ "$status" -eq 0 ] || fail "the players reported a fault"
wait "$late_pid" || fail "the late players reported a fault"
late_pid=

# --- what the players saw, and the stakes of the dead instance ---------------
grep '^REPORT ' "$work/players.out" | cut -c8- >"$work/reports"
verdict=$("$python" - "$work/reports" "$work/dead.users" "$killed_at" "$recovered_at" <<'PY'
import json, sys
reports = [json.loads(l) for l in open(sys.argv[1])]
held = {l.strip() for l in open(sys.argv[2]) if l.strip()} - {"alice"}
killed_at, recovered_at = float(sys.argv[3]), float(sys.argv[4])
survivors = [r for r in reports if r["reconnects"] == 0]
moved = [r for r in reports if r["reconnects"] > 0]
def bad(why):
    print(why)
    sys.exit(0)
if not survivors or not moved:
    bad(f"{len(survivors)} players stayed and {len(moved)} moved: both instances must have had players")
if not held <= {r["name"] for r in moved}:
    bad(f"players with stakes on the dead instance kept their connection: {held - {r['name'] for r in moved}}")
for r in survivors:
    if r["max_gap"] > 5:
        bad(f"{r['name']} on the surviving instance waited {r['max_gap']:.1f} s between two replies")
for r in moved:
    if r["reconnects"] != 1 or not killed_at - 1 <= r["lost_at"][0] <= killed_at + 5:
        bad(f"{r['name']} lost its connection at {r['lost_at']}, the kill was at {killed_at}")
    if r["back_at"][0] - r["lost_at"][0] > 5:
        bad(f"{r['name']} took {r['back_at'][0] - r['lost_at'][0]:.1f} s to get back in")
    if min(r["after"]["crash"], r["after"]["blackjack"]) == 0:
        bad(f"{r['name']} did not play every game after reconnecting: {r['after']}")
    if r["last_held"] is not None and r["last_held"] > recovered_at + 1:
        bad(f"{r['name']} was refused a game {r['last_held'] - recovered_at:.1f} s after the recovery")
print(f"ok {len(survivors)} {len(moved)} {sum(r['held'] for r in moved)}")
PY
)
case $verdict in
  ok*) set -- $verdict ;;
  *) fail "$verdict" ;;
esac

for name in a b; do stop_instance "$name"; done
[ "$(dropped)" = 1 ] || fail "connections through HAProxy were dropped: $(cat "$work"/[ab]/server.err | grep 'dropped a connection' | head -3)"
"$build/server" audit --db "$ledger" >"$work/audit.out" 2>&1 || { cat "$work/audit.out" >&2; fail "final audit"; }
grep -q ' and 0 pending plays$' "$work/audit.out" || fail "stakes left pending: $(tail -n 1 "$work/audit.out")"
"$build/server" instances --db "$ledger" | grep -q '^No instance holds a lease\.$' \
  || fail "leases left behind by instances that stopped"
echo "PASS: $(wc -l <"$work/dead.stakes") stakes of the killed instance recovered once by the survivor;" \
  "$2 players played on there without a pause, $3 moved over and played on ($4 games refused until the recovery)"
