#!/usr/bin/env bash
# Provably fair play through the real programs: one round of each game, then
# `fair rotate` reveals the seed pair and the client checks every outcome it
# was shown against it.
source "$(dirname "$0")/server_e2e_lib.sh"

start_server "$work/identity"
start_client_at_server
wait_for "Connected to 127.0.0.1:$port with ping delay:"
credentials_prompt register carol 'fair and square'
wait_for "Successfully registered as carol"
credentials_prompt login carol 'fair and square'
wait_for "Logged in as carol"

type_line "fair"
wait_for "next nonce:  0"
type_line "play slots"
wait_for "=== SLOTS ==="
key Space
wait_for_re 'No win\.|(Won|BIG WIN!|MEGA WIN!) [0-9]+ Kr'
key q
wait_for "Game exited."

play_roulette_spin

play_blackjack_hand

play_crash_round

type_line "fair"
wait_for "next nonce:  4"
type_line "fair rotate my-new-seed"
wait_for "Verified 4 plays: 4 matched, 0 did not."
screen | grep -qF "MISMATCH" && fail "an honest server's outcome was reported as a mismatch"
type_line "fair"
wait_for "client seed: my-new-seed"

quit_client
echo "PASS"
