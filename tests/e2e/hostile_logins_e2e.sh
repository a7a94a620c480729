#!/usr/bin/env bash
# Logins under attack: dozens of connections (within the cap) of one source flood wrong AUTH
# lines while a player from another source logs in and plays (the player's
# logins stay quick, the flood is held back); a source over its cap is
# refused and silent connections are closed after the login grace. The audit
# passes after each.
source "$(dirname "$0")/hostile_e2e_lib.sh"

logins() {
  "$python" "$here/hostile_logins.py" "$@" --port "$port" || fail "scenario $1 failed"
}

start_server
logins flood --connections 30 --warmup 3 --seconds 10 --max-flood-replies 40
stop_server
audit_clean

start_server --max-per-source 4 --login-grace 2
logins slots --per-source 4 --grace 2
stop_server
audit_clean
echo "PASS"
