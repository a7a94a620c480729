#!/usr/bin/env bash
# The real client against the real server: first contact pins the key the
# server printed, registration and login through the masked prompts, one round
# of each game, and quit restores the terminal.
source "$(dirname "$0")/server_e2e_lib.sh"

start_server "$work/identity"
expected=$(fingerprint_of "$work/identity")
grep -qF "$expected" "$work/server.out" || fail "the server printed another fingerprint than openssl computes"

start_client_at_server
wait_for "First contact with 127.0.0.1:$port: trusting a new certificate."
wait_for "Fingerprint: $expected"
wait_for "Connected to 127.0.0.1:$port with ping delay:"

credentials_prompt register alice 'open sesame'
wait_for "Successfully registered as alice"
credentials_prompt login alice 'open sesame'
wait_for "Logged in as alice"
screen | grep -qF 'open sesame' && fail "a password was echoed"

type_line "play slots"
wait_for "=== SLOTS ==="
key Space
wait_for_re 'No win\.|(Won|BIG WIN!|MEGA WIN!) [0-9]+ Kr'
key q
wait_for "Game exited."

play_roulette_spin

play_blackjack_hand

play_crash_round

quit_client
echo "PASS"
