#!/usr/bin/env bash
# Crash consistency: a load of players of every game (tests/e2e/
# hostile_clients.py, "load": they pause with crash rounds and blackjack hands
# open, so a kill finds stakes reserved, and reconnect after each restart) runs
# against the server while it is killed with SIGKILL at random moments and
# restarted, so its start-up recovery runs each time. Each kill comes at a
# random moment after every player has played again since the last restart.
#
# After every kill, before the restart: the audit of the dead ledger balances
# (open stakes included) and the open stakes are noted. After the restart:
# recovery closed exactly those stakes as abandoned plays (winnings 0, none
# left pending, no Kr returned or created), and the audit of the live ledger
# balances. At the end the server stops cleanly and the final audit balances
# with nothing pending.
#
# Then a failing disk: the server runs with its ledger writes going through
# the fault-injecting layer (VB_LEDGER_FAULTS, a control file), and in each
# fault window writes fail at random with an I/O error or "disk full" while
# players (tests/e2e/ledger_fault_players.py) play every game. After the
# faults are cleared and the server stops cleanly: every outcome a player was
# told is in the ledger with the winnings told, every settlement the ledger
# refused landed later (one "Late settlement landed" line each, matching the
# ledger) and none was left owed, nothing is pending, and the audit balances.
#
# With --ledger postgres the ledger is a database in a throwaway PostgreSQL
# cluster of the run's own (scripts/pg_cluster.sh), and the failing disk is
# replaced by the database server failing: in each window PostgreSQL is
# restarted in immediate mode (as after a crash) under the same players, and
# the same checks follow; the audit must also be clean after each restart.
#
# Usage: scripts/crash_consistency.sh [--kills N] [--players N] [--fault-windows N]
#                                     [--ledger sqlite|postgres] [--build DIR]
#   --kills N          number of SIGKILLs (default 20; the test command runs 5)
#   --players N        players of every game (default 4)
#   --fault-windows N  windows of failing writes or PostgreSQL restarts (default 6; 0: none)
#   --ledger KIND      sqlite (a ledger file, default) or postgres
#   --build DIR        build folder with the server (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kills=20
players=4
fault_windows=6
backend=sqlite
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) kills=$2; shift 2 ;;
    --players) players=$2; shift 2 ;;
    --fault-windows) fault_windows=$2; shift 2 ;;
    --ledger) backend=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
    *) echo "crash_consistency: unknown argument $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
server=$build/server
[ -x "$server" ] || { echo "crash_consistency: $server missing; build it first" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/vb-crash-XXXXXX")
faults=$work/faults
echo off >"$faults"
server_pid=
load_pid=
faulty_pid=
pg_dir=
cleanup() {
  for pid in $load_pid $faulty_pid $server_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$pg_dir" ] || bash scripts/pg_cluster.sh stop "$pg_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

case $backend in
  sqlite) ledger=$work/ledger.db ;;
  postgres)
    # Its own folder: the cluster's unprivileged owner must reach it.
    pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/vb-crash-pg-XXXXXX")
    admin=$(bash scripts/pg_cluster.sh start "$pg_dir" --no-fsync)
    psql "$admin" -qX -v ON_ERROR_STOP=1 -c "CREATE DATABASE crash_ledger" >/dev/null
    ledger=$(bash scripts/pg_cluster.sh uri "$pg_dir" crash_ledger)
    ;;
  *) echo "crash_consistency: --ledger takes sqlite or postgres" >&2; exit 2 ;;
esac

# ledger_rows SQL: the rows of a query on the ledger (read-only), one line
# each, values separated by one blank.
ledger_rows() {
  if [ "$backend" = postgres ]; then
    psql "$ledger" -qXAt -F ' ' -v ON_ERROR_STOP=1 -c "$1"
  else
    "$python" - "$ledger" "$1" <<'PY'
import os, sqlite3, sys
if os.path.exists(sys.argv[1]):
    db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
    for row in db.execute(sys.argv[2]):
        print(" ".join(str(v) for v in row))
PY
  fi
}

fail() {
  echo "crash_consistency: FAIL: $*" >&2
  for f in server.err load.out faulty.out; do
    [ -s "$work/$f" ] && { echo "--- $f (last 30 lines) ---" >&2; tail -n 30 "$work/$f" >&2; }
  done
  exit 1
}

# A port the server can take again after each kill (it sets SO_REUSEADDR).
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start_server() {  # log file for its standard output
  VB_LEDGER_FAULTS=$faults XDG_DATA_HOME=$work/data "$server" serve --listen "127.0.0.1:$port" --db "$ledger" --identity "$work/identity" \
    </dev/null >"$1" 2>>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 600); do
    grep -q 'listening on ' "$1" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the server did not start (see $1)"
    sleep 0.05
  done
  fail "the server did not start listening"
}

# Open stakes of the ledger as "session_id stake" lines, sorted.
pending_stakes() {
  ledger_rows "SELECT session_id, bet_amount FROM pending_plays" | LC_ALL=C sort
}

# "ok" when each "session_id stake" line on stdin is now a play with that bet
# and winnings 0, and no longer pending; else the first one that is not.
check_abandoned() {
  ledger_rows "SELECT session_id, bet_amount, winnings FROM plays" >"$work/plays.now"
  ledger_rows "SELECT session_id FROM pending_plays" >"$work/pending.now"
  "$python" - "$work/plays.now" "$work/pending.now" <<'PY'
import sys
plays = {l.split()[0]: tuple(int(v) for v in l.split()[1:]) for l in open(sys.argv[1]) if l.strip()}
pending = {l.strip() for l in open(sys.argv[2]) if l.strip()}
for line in sys.stdin:
    sid, bet = line.split()
    play = plays.get(sid)
    if play != (int(bet), 0) or sid in pending:
        print(f"{sid}: play {play}, still pending: {sid in pending}")
        sys.exit(0)
print("ok")
PY
}

# Plays and open stakes per player so far, as "name count" lines.
activity() {
  ledger_rows "SELECT username, COUNT(*) FROM (SELECT username FROM plays UNION ALL
               SELECT username FROM pending_plays) AS bets WHERE username LIKE 'crash%' GROUP BY username"
}

# Waits until every player has played or opened a stake since `activity`
# wrote the file given, so each kill lands on a server under load (a loaded
# machine can take seconds to log a player in again after a restart).
await_players() {  # activity file before
  local before=$1
  for _ in $(seq 1 1200); do
    if activity | "$python" -c '
import sys
before = dict(l.split() for l in open(sys.argv[1]))
now = dict(l.split() for l in sys.stdin)
sys.exit(0 if sum(int(c) > int(before.get(n, 0)) for n, c in now.items()) >= int(sys.argv[2]) else 1)
' "$before" "$players"; then
      return 0
    fi
    sleep 0.1
  done
  fail "the players made no progress for 120 s"
}

audit() {  # label: the audit must pass
  local status=0
  "$server" audit --db "$ledger" >"$work/audit.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/audit.out" >&2; fail "audit $1: status $status"; }
}

start_server "$work/server.0.out"
"$python" tests/e2e/hostile_clients.py load --reconnect --players "$players" --user crash \
  --port "$port" --cert "$work/identity/cert.pem" --seconds 86400 --max-reply 30 --think 300 >"$work/load.out" 2>&1 &
load_pid=$!

abandoned_total=0
abandoned_kr=0
: >"$work/activity"
for i in $(seq 1 "$kills"); do
  await_players "$work/activity"
  sleep "$("$python" -c 'import random; print(round(random.uniform(0.3, 2.5), 2))')"
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=

  audit "of the ledger left by kill $i"
  activity >"$work/activity"
  pending_stakes >"$work/pending.$i"

  start_server "$work/server.$i.out"
  # Recovery names each stake it closed: exactly the open ones.
  sed -n 's/^abandoned [a-z]* play \([0-9a-f-]*\) of .*: stake of \([0-9]*\) Kr not returned.*/\1 \2/p' \
    "$work/server.$i.out" | LC_ALL=C sort >"$work/recovered.$i"
  diff -u "$work/pending.$i" "$work/recovered.$i" >/dev/null \
    || fail "kill $i: recovery closed other stakes than were open: $(diff "$work/pending.$i" "$work/recovered.$i" | head -5)"
  verdict=$(check_abandoned <"$work/pending.$i")
  [ "$verdict" = ok ] || fail "kill $i: an abandoned stake was not recorded as a lost play: $verdict"
  audit "after restart $i"

  n=$(wc -l <"$work/pending.$i")
  kr=$(awk '{ s += $2 } END { print s + 0 }' "$work/pending.$i")
  abandoned_total=$((abandoned_total + n))
  abandoned_kr=$((abandoned_kr + kr))
  echo "kill $i: $n open stakes ($kr Kr) abandoned by recovery; audit clean"
done

kill -TERM "$load_pid"
wait "$load_pid" || fail "the players reported a fault"
load_pid=

# A failing disk: windows of random write faults while players play.
: >"$work/told"
errors_before=$(wc -l <"$work/server.err")
if [ "$fault_windows" -gt 0 ]; then
  "$python" tests/e2e/ledger_fault_players.py --port "$port" --cert "$work/identity/cert.pem" \
    --told "$work/told" --players "$players" >"$work/faulty.out" 2>&1 &
  faulty_pid=$!
  for _ in $(seq 1 1200); do
    [ "$(grep -c ': logged in$' "$work/faulty.out" || true)" -ge "$players" ] && break
    kill -0 "$faulty_pid" 2>/dev/null || fail "the players of the failing disk did not log in"
    sleep 0.1
  done
  [ "$(grep -c ': logged in$' "$work/faulty.out" || true)" -ge "$players" ] || fail "the players of the failing disk did not log in in 120 s"
  sleep 1
  for w in $(seq 1 "$fault_windows"); do
    if [ "$backend" = postgres ]; then
      bash scripts/pg_cluster.sh restart "$pg_dir" --immediate
      audit "after PostgreSQL restart $w"
      sleep 2
      continue
    fi
    if [ $((w % 2)) -eq 1 ]; then kind=ioerr; else kind=full; fi
    echo "$kind 0.3" >"$faults"
    sleep 1.5
    echo off >"$faults"
    sleep 1
  done
  sleep 4  # the owed settlements land from the poll loop while the players play on
  kill -TERM "$faulty_pid"
  wait "$faulty_pid" || fail "the players of the failing disk reported a fault"
  faulty_pid=
fi

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "the server exited with status $status after SIGTERM"
"$server" audit --db "$ledger" | tee "$work/audit.out"
grep -q ' and 0 pending plays$' "$work/audit.out" || fail "stakes left pending after a clean stop"
grep -E '^crash[0-9]+: ' "$work/load.out" || true
# A run whose kills never found a stake open has not tested recovery at all.
[ "$abandoned_total" -gt 0 ] || fail "no kill found an open stake: recovery was never exercised"

if [ "$fault_windows" -gt 0 ]; then
  tail -n "+$((errors_before + 1))" "$work/server.err" >"$work/fault.err"
  ! grep -q '^Unsettled ' "$work/fault.err" || fail "outcomes left owed at the stop: $(grep '^Unsettled ' "$work/fault.err" | head -3)"
  ledger_rows "SELECT session_id, winnings FROM plays" >"$work/winnings"
  verdict=$("$python" - "$work/winnings" "$work/told" "$work/fault.err" "$backend" <<'PY'
import re, sys
recorded = {l.split()[0]: int(l.split()[1]) for l in open(sys.argv[1]) if l.strip()}
def winnings(sid):
    return recorded.get(sid)
told = [l.split() for l in open(sys.argv[2]) if l.strip()]
for sid, won, game in told:
    if winnings(sid) != int(won):
        print(f"{game} {sid}: told {won}, ledger has {winnings(sid)}"); sys.exit(0)
errors = open(sys.argv[3]).read().splitlines()
failed = [l for l in errors if re.search(r"(settlement|forfeit) failed for ", l)]
landed = [re.match(r"Late settlement landed for .*: \w+ play (\S+), winnings (\d+)$", l)
          for l in errors if l.startswith("Late settlement landed")]
for m in landed:
    if m is None or winnings(m.group(1)) != int(m.group(2)):
        print(f"a late settlement is not in the ledger as logged: {m and m.group(0)}"); sys.exit(0)
# A restarted database server breaks connections; a settlement that meets one
# before its commit is run again at once, so none may have failed at all.
if not failed and sys.argv[4] != "postgres":
    print("no settlement met a fault: the run proved nothing"); sys.exit(0)
if len(landed) != len(failed):
    print(f"{len(failed)} settlements refused but {len(landed)} landed later"); sys.exit(0)
print(f"ok {len(told)} {len(failed)}")
PY
)
  case $verdict in
    ok*) set -- $verdict
         what="failing disk: $fault_windows windows"
         [ "$backend" = sqlite ] || what="PostgreSQL: $fault_windows immediate restarts, audit clean after each"
         echo "$what; $2 outcomes told, all in the ledger; $3 refused settlements all landed later" ;;
    *) fail "failing disk: $verdict" ;;
  esac
fi
echo "crash_consistency ($backend): $kills kills, $abandoned_total open stakes ($abandoned_kr Kr) abandoned and recorded; every audit clean"
