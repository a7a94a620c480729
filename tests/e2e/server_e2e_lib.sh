# Shared by the server end-to-end scripts (sourced, not run): the real server
# on a free loopback port, the real client in an 80x24 tmux pane.
#
#   build folder: $1, else $VB_BUILD_DIR, else build

set -euo pipefail

build=${1:-${VB_BUILD_DIR:-build}}
build=$(cd "$build" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vb-e2e-XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/ledger_backend_lib.sh"
tmux_socket="vb-e2e-$$"
server_pid=
port=

tmx() { tmux -L "$tmux_socket" -f /dev/null "$@"; }

cleanup() {
  tmx kill-server 2>/dev/null || true
  stop_server
  ledger_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if tmx has-session -t client 2>/dev/null; then
    echo "--- screen ---" >&2
    tmx capture-pane -p -J -S - -t client >&2 || true
  fi
  if [ -f "$work/server.err" ]; then
    echo "--- server errors ---" >&2
    cat "$work/server.err" >&2
  fi
  exit 1
}

# start_server IDENTITY_DIR [LISTEN]: serve on $ledger; sets
# server_pid and port.
start_server() {
  local identity=$1 listen=${2:-127.0.0.1:0}
  : >"$work/server.out"
  "$build/server" serve --listen "$listen" --db "$ledger" --identity "$identity" \
    </dev/null >"$work/server.out" 2>>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 200); do
    if grep -q 'listening on ' "$work/server.out"; then
      port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || fail "the server did not start"
    sleep 0.05
  done
  fail "the server did not start listening"
}

stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    local status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || fail "the server exited with status $status after SIGTERM"
  fi
  server_pid=
}

# The fingerprint clients pin, by openssl and sha256sum alone.
fingerprint_of() {
  openssl x509 -in "$1/cert.pem" -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64
}

# start_client [ARGS...]: the client in a fresh 80x24 pane with its store in
# $work and ARGS on its command line (an address to connect to at start-up;
# without one it goes back to the last host of that store); after it exits the
# pane shows its status and the terminal settings.
start_client() {
  # A server that outlives its sessions: a new session never races the
  # exit of a server whose last session was just killed.
  tmx start-server \; set-option -g exit-empty off
  tmx kill-session -t client 2>/dev/null || true
  tmx new-session -d -x 80 -y 24 -s client \
    "env CLIENT_DB='$work/client.db' XDG_CONFIG_HOME='$work/config' '$build/client' $*; echo CLIENT_EXIT=\$?; stty -a; sleep 600"
}

screen() { tmx capture-pane -p -J -S - -t client; }

# wait_for TEXT [SECONDS]: until the pane shows TEXT (fixed string).
wait_for() {
  local text=$1 limit=${2:-15}
  local tries=$((limit * 20))
  for _ in $(seq 1 "$tries"); do
    if screen | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  fail "never saw: $text"
}

# wait_for_re REGEX [SECONDS]: until the pane matches REGEX (extended).
wait_for_re() {
  local re=$1 limit=${2:-15}
  local tries=$((limit * 20))
  for _ in $(seq 1 "$tries"); do
    if screen | grep -qE -- "$re"; then return 0; fi
    sleep 0.05
  done
  fail "never matched: $re"
}

# type_line TEXT: the text, then Enter.
type_line() {
  tmx send-keys -t client -l -- "$1"
  tmx send-keys -t client Enter
}

key() { tmx send-keys -t client "$@"; }

# count_of TEXT: how many lines of the pane hold TEXT.
count_of() { screen | grep -cF -- "$1" || true; }

# credentials_prompt COMMAND USER PASSWORD: answers the name and password
# prompts of login or register.
credentials_prompt() {
  type_line "$1"
  wait_for "Username: "
  type_line "$2"
  wait_for "Password: "
  type_line "$3"
}

# start_client_at_server: a client with a fresh store that connects to the
# test server at start-up, so it never tries the default address.
start_client_at_server() {
  start_client "127.0.0.1:$port"
  wait_for "Type 'help' for available commands."
}

# play_roulette_spin: one spin of the default 10 Kr bet, back to the prompt.
play_roulette_spin() {
  type_line "play roulette"
  wait_for "=== ROULETTE ==="
  key Enter
  wait_for "Total: 10 Kr"
  key Space
  wait_for_re 'No win at|Won [0-9]+ Kr at'
  key q
}

# play_blackjack_hand: one hand dealt, stood on if the player is to act,
# played out, back to the prompt.
play_blackjack_hand() {
  type_line "play blackjack"
  wait_for "=== BLACKJACK ==="
  key Space
  wait_for_re '\[H\]it \[S\]tand|\[SPACE\] New hand'
  if screen | tail -n 5 | grep -qF '[H]it [S]tand'; then key s; fi
  wait_for_re 'Win! Won|BLACKJACK! Won|Push\. Bet returned\.|Dealer wins\.|Bust\.'
  key q
}

# play_crash_round: one round started and cashed out (or crashed first),
# back to the prompt.
play_crash_round() {
  type_line "play crash"
  wait_for "=== CRASH ==="
  key Space
  wait_for_re 'Rising\.\.\.|CRASHED at'
  key c
  wait_for_re 'Cashed out at [0-9.]+x|CRASHED at'
  key q
}

# quit_client: "quit", then the exit status is 0 and the terminal is back in
# canonical mode with echo.
quit_client() {
  type_line quit
  wait_for "CLIENT_EXIT="
  screen | grep -q '^CLIENT_EXIT=0$' || fail "the client did not exit with status 0"
  local settings
  settings=$(screen | sed -n '/^CLIENT_EXIT=/,$p')
  echo "$settings" | grep -qE '(^| )icanon( |$)' || fail "the terminal was left out of canonical mode"
  echo "$settings" | grep -qE '(^| )echo( |$)' || fail "the terminal was left without echo"
}
