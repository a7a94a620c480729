#!/usr/bin/env bash
# A thousand TLS connections that never say a word and handshakes that never
# finish, while a player keeps playing every game: every reply in bounded
# time, bounded memory, the stalled handshakes dropped by the server, and the
# books balance afterwards.
source "$(dirname "$0")/hostile_e2e_lib.sh"

start_server --max-connections 1100
hostile idle --idle 1000 --seconds 10 --handshake-limit 15 --max-rss-mb $((256 * $(memory_factor)))
stop_server
audit_clean
echo "PASS"
