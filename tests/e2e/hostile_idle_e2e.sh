#!/usr/bin/env bash
# Thousands of TLS connections from attacker sources (127.0.0.2 to .9) that
# never say a word, and handshakes that never finish, while a player keeps
# playing every game and another one connects, logs in and plays in the
# middle of it: each source held to its cap, the stalled handshakes dropped,
# every reply in bounded time, bounded memory, and the books balance.
source "$(dirname "$0")/hostile_e2e_lib.sh"

# Room for every source's cap: each source keeps exactly its 32.
start_server --max-connections 1100
hostile idle --idle 2000 --sources 8 --per-source 32 --max-connections 1100 --seconds 5 \
  --user open --handshake-limit 15 --max-rss-mb $((256 * $(memory_factor)))
stop_server
audit_clean

# A full server: the attackers' connections give way to the players' (new
# players: the first ones may have played their Kr away).
start_server --max-connections 64
hostile idle --idle 1000 --sources 8 --per-source 32 --max-connections 64 --seconds 5 \
  --user full --handshake-limit 15 --max-rss-mb $((256 * $(memory_factor)))
stop_server
audit_clean
echo "PASS"
