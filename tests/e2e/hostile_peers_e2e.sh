#!/usr/bin/env bash
# Clients that send requests and never read the replies, and clients that
# reset the connection mid-request with a crash round and a blackjack hand
# open, while a player keeps playing: replies in bounded time, bounded memory,
# every open game settled, and balanced books.
source "$(dirname "$0")/hostile_e2e_lib.sh"

start_server
# Longer than the server's 10 s write time-out, so it has to give up on them.
hostile peers --waves 3 --seconds 14 --max-rss-mb $((128 * $(memory_factor))) --growth-mb $((32 * $(memory_factor)))
# The dropped players' games were settled when their connections died.
"$build/server" audit --db "$ledger" | grep -q ' and 0 pending plays$' \
  || fail "a reset connection left its stake pending"
stop_server
audit_clean
echo "PASS"
