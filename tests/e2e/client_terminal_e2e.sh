#!/usr/bin/env bash
# The real client in tmux panes, no server needed: --help and --version, the
# size check at start, the start-up lines, resizing, NO_COLOR, and the terminal
# given back after quit, after Ctrl+C typed, after SIGINT delivered as a
# signal and when its output pipe breaks. Every client gets its own store and
# an address on which nothing listens, never the default one.
#
#   build folder: $1, else $VB_BUILD_DIR, else build
set -euo pipefail

build=${1:-${VB_BUILD_DIR:-build}}
build=$(cd "$build" && pwd)
client="$build/client"
[ -x "$client" ] || { echo "FAIL: no client program at $client" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vb-client-e2e-XXXXXX")
sock="vb-client-e2e-$$"
tmx() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  tmx kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if tmx has-session -t c 2>/dev/null; then
    echo "--- screen ---" >&2
    tmx capture-pane -p -J -S - -t c >&2 || true
  fi
  exit 1
}

# A loopback port nothing listens on: bound once by the kernel's choice, then
# let go, so connecting there is refused.
refused="127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# start_cmd COLS ROWS COMMAND: COMMAND in a fresh pane, in $work. When it
# ends, the pane's shell writes its exit status to $work/status and the
# terminal settings to $work/stty.
start_cmd() {
  local cols=$1 rows=$2 command=$3
  # A server that outlives its sessions: a new session never races the
  # exit of a server whose last session was just killed.
  tmx start-server \; set-option -g exit-empty off
  tmx kill-session -t c 2>/dev/null || true
  rm -f "$work/shell.pid" "$work/status" "$work/stty"
  tmx new-session -d -x "$cols" -y "$rows" -s c \
    "cd '$work'; echo \$\$ > shell.pid; $command; echo \$? > status.tmp; stty -a > stty; mv status.tmp status; sleep 600"
}

# start COLS ROWS [ARGS...]: the client with its store and configuration in
# $work, the ARGS and the refused address on its command line.
start() {
  local cols=$1 rows=$2
  shift 2
  start_cmd "$cols" "$rows" "env CLIENT_DB='$work/client.db' XDG_CONFIG_HOME='$work/config' '$client' $* $refused"
}

screen() { tmx capture-pane -p -J -S - -t c; }

wait_for() {
  local text=$1 limit=${2:-15}
  for _ in $(seq 1 $((limit * 20))); do
    if screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  fail "never saw: $text"
}

count_of() { screen | grep -cF -- "$1" || true; }

# The client's exit status once it has ended.
status_after() {
  for _ in $(seq 1 200); do
    if [ -s "$work/status" ]; then
      cat "$work/status"
      return 0
    fi
    sleep 0.05
  done
  fail "the client did not end"
}

# The terminal settings right after the client ended, as stty saw them.
assert_terminal_restored() {
  local settings
  settings=$(cat "$work/stty")
  echo "$settings" | grep -qE '(^| )icanon( |;|$)' || fail "$1: left out of canonical mode"
  echo "$settings" | grep -qE '(^| )echo( |;|$)' || fail "$1: left without echo"
  echo "$settings" | grep -qE '(^| )isig( |;|$)' || fail "$1: left without signals"
  echo "$settings" | grep -qE '(^| )opost( |;|$)' || fail "$1: left without output processing"
}

# The client's process id: the one child of the pane's shell.
client_pid() {
  local pid
  for _ in $(seq 1 100); do
    pid=$(pgrep -P "$(cat "$work/shell.pid")" || true)
    if [ -n "$pid" ]; then
      echo "$pid"
      return 0
    fi
    sleep 0.05
  done
  fail "no client process"
}

# --- --help and --version: status 0, also in a terminal too small to play in ---
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
start 60 10 --help
wait_for "Usage: client [--unsafe] [HOST:PORT]"
wait_for "NO_COLOR"
[ "$(status_after)" = 0 ] || fail "--help did not give status 0"
start 60 10 --version
wait_for "client $version"
[ "$(status_after)" = 0 ] || fail "--version did not give status 0"
[ ! -e "$work/client.db" ] || fail "--help or --version created the store"

# --- too small at start: status 1, message on the error stream, no store ------
for size in "79 24" "80 23"; do
  set -- $size
  start "$1" "$2"
  wait_for "Vantor needs a terminal of at least 80x24 cells, but this one is $1x$2."
  wait_for "Resize it and start again."
  [ "$(status_after)" = 1 ] || fail "a $1x$2 terminal did not give status 1"
  [ ! -e "$work/client.db" ] || fail "a $1x$2 terminal created the store"
done

# --- start-up lines, a command, resize, quit -----------------------------------
start 80 24
wait_for "Type 'help' for available commands."
wait_for "Failed to connect: "
# The start-up connection goes to the address given, and its failure comes
# before the welcome lines.
screen | awk '/Failed to connect/{f=NR} /Welcome to Vantor-Bet Client!/{w=NR} END{exit !(f && w && f < w)}' ||
  fail "the connection failure did not precede the welcome"
[ -e "$work/client.db" ] || fail "the store was not created"
screen | grep -qF 'WARNING: Running in UNSAFE mode' && fail "unsafe warning without the switch"

tmx send-keys -t c -l help
tmx send-keys -t c Enter
wait_for "Available commands:"
wait_for "  quit                         - quit the program"
screen | grep -qx '> help' || fail "the typed command line did not stay on screen"

tmx send-keys -t c -l "connect $refused"
tmx send-keys -t c Enter
wait_for "Failed to connect: "

tmx resize-window -t c -x 70 -y 20
wait_for "WARNING: terminal is 70x20; Vantor needs at least 80x24. Resize to fit."
sleep 0.3
[ "$(count_of 'WARNING: terminal is 70x20')" = 1 ] || fail "the size warning was repeated"
tmx resize-window -t c -x 80 -y 24

tmx send-keys -t c -l quit
tmx send-keys -t c Enter
st=$(status_after); [ "$st" = 0 ] || fail "quit did not give status 0 ($st)"
assert_terminal_restored "quit"

# --- the unsafe switch: exactly "--unsafe" ---------------------------------------
start 80 24 --unsafe
wait_for "Type 'help' for available commands."
screen | awk '/WARNING: Running in UNSAFE mode - certificate verification disabled!/{u=NR} /Welcome to Vantor-Bet Client!/{w=NR} END{exit !(u && w && u < w)}' ||
  fail "the unsafe warning did not precede the welcome"
tmx send-keys -t c C-c
[ "$(status_after)" = 0 ] || fail "Ctrl+C did not give status 0"
assert_terminal_restored "Ctrl+C typed"

start 80 24 --UNSAFE --unsafe=1
wait_for "Type 'help' for available commands."
screen | grep -qF 'UNSAFE mode' && fail "a switch other than --unsafe turned unsafe mode on"
tmx send-keys -t c C-d
[ "$(status_after)" = 0 ] || fail "Ctrl+D did not give status 0"

# --- NO_COLOR: the same lines, no colour ------------------------------------------
coloured() { tmx capture-pane -p -e -J -S - -t c | grep -F 'Available commands:'; }
for no_color in "" 1; do
  start_cmd 80 24 "env NO_COLOR='$no_color' CLIENT_DB='$work/client.db' XDG_CONFIG_HOME='$work/config' '$client' $refused"
  wait_for "Type 'help' for available commands."
  tmx send-keys -t c -l help
  tmx send-keys -t c Enter
  wait_for "Available commands:"
  line=$(coloured)
  if [ -n "$no_color" ]; then
    grep -qE $'\e\\[[0-9;]*(3[0-9]|9[0-7]|38;5;[0-9]+)[;m]' <<<"$line" && fail "NO_COLOR=1 still coloured: $line"
    grep -qF $'\e[1m' <<<"$line" || fail "NO_COLOR=1 dropped the bold heading: $line"
  else
    grep -qE $'\e\\[[0-9;]*(3[0-9]|9[0-7]|38;5;[0-9]+)[;m]' <<<"$line" || fail "an empty NO_COLOR turned colours off: $line"
  fi
  tmx send-keys -t c C-c
  [ "$(status_after)" = 0 ] || fail "Ctrl+C did not give status 0"
done

# --- the output pipe closes: status 101, terminal given back ---------------------
start_cmd 80 24 "env CLIENT_DB='$work/client.db' XDG_CONFIG_HOME='$work/config' bash -c '\"\$1\" $refused | head -c 1 >/dev/null; exit \${PIPESTATUS[0]}' _ '$client'"
sleep 0.5
for _ in $(seq 1 40); do
  [ -s "$work/status" ] && break
  tmx send-keys -t c -l x
  sleep 0.1
done
st=$(status_after); [ "$st" = 101 ] || fail "a closed output pipe did not give status 101 ($st)"
assert_terminal_restored "closed output pipe"

# --- Ctrl+C delivered as a signal -------------------------------------------------
start 80 24
wait_for "Type 'help' for available commands."
sleep 0.2
kill -INT "$(client_pid)"
[ "$(status_after)" = 0 ] || fail "SIGINT did not give status 0"
assert_terminal_restored "SIGINT"

# --- an unexpected failure: a fatal signal while running -------------------------
start 80 24
wait_for "Type 'help' for available commands."
sleep 0.2
kill -SEGV "$(client_pid)"
st=$(status_after); [ "$st" = 101 ] || fail "a fatal signal did not give status 101 ($st)"
assert_terminal_restored "fatal signal"

echo PASS
