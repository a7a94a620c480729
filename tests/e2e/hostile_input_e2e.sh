#!/usr/bin/env bash
# Request lines without an end and binary garbage, before the handshake and
# inside TLS, in waves, while a player keeps playing: replies in bounded time,
# memory that does not grow from wave to wave, and balanced books.
source "$(dirname "$0")/hostile_e2e_lib.sh"

start_server
hostile input --waves 3 --max-rss-mb $((128 * $(memory_factor))) --growth-mb $((32 * $(memory_factor)))
stop_server
audit_clean
echo "PASS"
