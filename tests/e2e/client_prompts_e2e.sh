#!/usr/bin/env bash
# The real client against the real server: the name and password prompts
# (Esc cancels without sending, the password never shows), a resize during a
# game redraws the board with the size warning, logout ends the login on the
# server too, Ctrl+C at the user name prompt ends the client with status 0 and
# the terminal given back.
source "$(dirname "$0")/server_e2e_lib.sh"

start_server "$work/identity"
start_client_at_server
wait_for "Connected to 127.0.0.1:$port with ping delay:"

# Esc at the password prompt: nothing is sent, the prompt comes back.
type_line register
wait_for "Username: "
type_line erin
wait_for "Password: "
tmx send-keys -t client -l 'half typed'
tmx send-keys -t client Escape
sleep 0.5
screen | grep -qF 'Password: **********' || fail "the password was not masked"
screen | grep -qF 'half typed' && fail "the password was echoed"
screen | grep -qF 'registered' && fail "a cancelled registration reached the server"

credentials_prompt register erin 'pass word'
wait_for "Successfully registered as erin"
credentials_prompt login erin 'pass word'
wait_for "Logged in as erin"

type_line "play slots"
wait_for "=== SLOTS ==="
tmx resize-window -t client -x 70 -y 20
wait_for "WARNING: terminal is 70x20; Vantor needs at least 80x24. Resize to fit."
tmx resize-window -t client -x 80 -y 24
# The board from before the resize shows "[SPACE] Spin" too: wait for the one
# drawn after it, which has no warning under it.
redrawn=0
for _ in $(seq 1 300); do
  visible=$(tmx capture-pane -p -J -t client)
  if grep -qF "[SPACE] Spin" <<<"$visible" && ! grep -qF "WARNING: terminal is" <<<"$visible"; then
    redrawn=1
    break
  fi
  sleep 0.05
done
[ "$redrawn" = 1 ] || fail "the board was not redrawn without the warning after growing back"
key q
wait_for "Game exited."

# Ctrl+C while the client waits for a user name.
type_line logout
wait_for "Logged out"
# The server has forgotten the login too: the next person at the terminal
# cannot act as erin.
wait_for "Connected to 127.0.0.1:$port with ping delay:"
type_line "send INFO"
wait_for "Echo: ERROR Not logged in"
type_line login
wait_for "Username: "
tmx send-keys -t client -l 'fr'
tmx send-keys -t client C-c
wait_for "CLIENT_EXIT="
screen | grep -q '^CLIENT_EXIT=0$' || fail "Ctrl+C at the user name prompt did not give status 0"
settings=$(screen | sed -n '/^CLIENT_EXIT=/,$p')
echo "$settings" | grep -qE '(^| )icanon( |;|$)' || fail "the terminal was left out of canonical mode"
echo "$settings" | grep -qE '(^| )echo( |;|$)' || fail "the terminal was left without echo"
echo "PASS"
