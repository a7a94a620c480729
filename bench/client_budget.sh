#!/usr/bin/env bash
# Measures the client's budgets against a local server, in an 80x24 tmux pane:
#
#   idle at the prompt      at most 0.3% of one core
#   during a crash round    about 40 loop passes a second (one board redraw each)
#   resident memory         under 10 MB
#
# Usage: bench/client_budget.sh [build-dir]   (IDLE_SECONDS=20 CRASH_WINDOWS=5)
# Prints the figures and exits 1 when a budget is exceeded. Not run by the tests.
set -euo pipefail

build=${1:-${VB_BUILD_DIR:-build}}
build=$(cd "$build" && pwd)
idle_seconds=${IDLE_SECONDS:-20}
crash_windows=${CRASH_WINDOWS:-5}
for prog in client server; do
  [ -x "$build/$prog" ] || { echo "no $prog program in $build" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vb-budget-XXXXXX")
sock="vb-budget-$$"
server_pid=
tmx() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  tmx kill-server 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "client_budget: $*" >&2; exit 2; }

screen() { tmx capture-pane -p -J -t c; }
wait_for() {
  for _ in $(seq 1 $(( ${2:-15} * 20 ))); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  die "never saw: $1"
}
type_line() { tmx send-keys -t c -l -- "$1"; tmx send-keys -t c Enter; }

# --- a server on a free loopback port ------------------------------------------
"$build/server" serve --listen 127.0.0.1:0 --db "$work/ledger.db" --identity "$work/identity" \
  </dev/null >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || die "the server did not start"
  sleep 0.05
done
[ -n "$port" ] || die "the server did not listen"

# --- the client, connected and logged in ------------------------------------------
tmx new-session -d -x 80 -y 24 -s c \
  "cd '$work'; echo \$\$ > shell.pid; env CLIENT_DB='$work/client.db' XDG_CONFIG_HOME='$work/config' '$build/client'; sleep 600"
wait_for "Type 'help' for available commands."
client_pid=$(pgrep -P "$(cat "$work/shell.pid")")
type_line disconnect
type_line "connect 127.0.0.1:$port"
wait_for "Connected to 127.0.0.1:$port"
type_line register; wait_for "Username: "; type_line bench; wait_for "Password: "; type_line bench-pass
wait_for "Successfully registered as bench"
type_line login; sleep 0.2; type_line bench; sleep 0.2; type_line bench-pass
wait_for "Logged in as bench"

ticks() { awk '{print $14 + $15}' "/proc/$client_pid/stat"; }
hz=$(getconf CLK_TCK)

# --- idle at the prompt ------------------------------------------------------------
sleep 1
t0=$(ticks); s0=$(date +%s.%N)
sleep "$idle_seconds"
t1=$(ticks); s1=$(date +%s.%N)
idle_pct=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v a="$s0" -v b="$s1" 'BEGIN{printf "%.3f", 100 * t / hz / (b - a)}')

# --- a crash round: count board redraws in one-second windows --------------------
tmx pipe-pane -t c -o "cat >> '$work/pane.out'"
type_line "play crash"
wait_for "=== CRASH ==="
redraws() { grep -o 'Multiplier:' "$work/pane.out" 2>/dev/null | wc -l; }
rates=()
crash_t0=$(ticks); crash_s0=$(date +%s.%N)
for _ in $(seq 1 $((crash_windows * 4))); do
  [ "${#rates[@]}" -ge "$crash_windows" ] && break
  tmx send-keys -t c Space
  sleep 0.3
  screen | grep -qF 'Rising...' || { sleep 0.5; continue; }
  r0=$(redraws); a=$(date +%s.%N)
  sleep 1
  r1=$(redraws); b=$(date +%s.%N)
  # Only a window the round ran through to its end counts.
  if screen | grep -qF 'Rising...'; then
    rates+=("$(awk -v n="$((r1 - r0))" -v a="$a" -v b="$b" 'BEGIN{printf "%.1f", n / (b - a)}')")
    tmx send-keys -t c c
  fi
  sleep 0.5
done
crash_t1=$(ticks); crash_s1=$(date +%s.%N)
crash_pct=$(awk -v t="$((crash_t1 - crash_t0))" -v hz="$hz" -v a="$crash_s0" -v b="$crash_s1" 'BEGIN{printf "%.2f", 100 * t / hz / (b - a)}')

rss_kb=$(awk '/^VmRSS:/{print $2}' "/proc/$client_pid/status")
private_kb=$(awk '/^Private_(Clean|Dirty):/{n += $2} END{print n}' "/proc/$client_pid/smaps_rollup")
pss_kb=$(awk '/^Pss:/{print $2}' "/proc/$client_pid/smaps_rollup")
hwm_kb=$(awk '/^VmHWM:/{print $2}' "/proc/$client_pid/status")

echo "idle at the prompt:   ${idle_pct}% of one core over ${idle_seconds}s (budget 0.3%)"
if [ "${#rates[@]}" -gt 0 ]; then
  echo "crash round:          ${rates[*]} passes/s (budget about 40); ${crash_pct}% of one core meanwhile"
else
  echo "crash round:          no round ran a full second (crash points were low); run again"
fi
mb() { awk -v k="$1" 'BEGIN{printf "%.1f MB", k / 1024}'; }
echo "resident memory:      $(mb "$rss_kb") now, peak $(mb "$hwm_kb") (budget 10 MB);" \
  "private $(mb "$private_kb"), proportional share $(mb "$pss_kb")"

over=0
awk -v p="$idle_pct" 'BEGIN{exit !(p > 0.3)}' && { echo "OVER: idle CPU"; over=1; }
for r in "${rates[@]}"; do
  awk -v r="$r" 'BEGIN{exit !(r < 35)}' && { echo "OVER: crash round ran at $r passes/s"; over=1; }
done
if [ "$hwm_kb" -ge 10240 ]; then
  echo "OVER: resident memory; largest mappings now (kB):"
  awk '/^[0-9a-f]+-/{name=$6 ? $6 : "[anon]"} /^Rss:/{rss[name]+=$2} END{for (n in rss) print rss[n], n}' \
    "/proc/$client_pid/smaps" | sort -rn | head -8
  over=1
fi
exit "$over"
