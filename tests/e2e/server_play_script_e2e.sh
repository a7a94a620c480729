#!/usr/bin/env bash
# The README's play command on a machine with nothing running: it starts a
# local server with its files in the data folder, the client connects to it by
# itself and can play, and quitting the client stops that server.
source "$(dirname "$0")/server_e2e_lib.sh"
repo=$(cd "$(dirname "$0")/../.." && pwd)

listening() { (exec 3<>/dev/tcp/127.0.0.1/11525) 2>/dev/null; }
if listening; then
  echo "cannot run: something already listens on 127.0.0.1:11525" >&2
  exit 77
fi

data="$work/data/vantor-bet"
tmx new-session -d -x 80 -y 24 -s client \
  "env -u CLIENT_DB XDG_DATA_HOME='$work/data' VB_BUILD_DIR='$build' bash '$repo/scripts/play.sh'; echo CLIENT_EXIT=\$?; stty -a; sleep 600"
wait_for "Connected to 127.0.0.1:11525 with ping delay:" 120
for f in ledger.db identity/identity.p12 server.log client.db; do
  [ -e "$data/$f" ] || fail "missing $data/$f"
done
grep -qF "listening on 127.0.0.1:11525" "$data/server.log" || fail "the server log lacks its start-up lines"
wait_for "First contact with 127.0.0.1:11525"
wait_for "Fingerprint: $(fingerprint_of "$data/identity")"

credentials_prompt register carol 'pa ss'
wait_for "Successfully registered as carol"
credentials_prompt login carol 'pa ss'
wait_for "Logged in as carol"
type_line "play slots"
wait_for "=== SLOTS ==="
key Space
wait_for_re 'No win\.|(Won|BIG WIN!|MEGA WIN!) [0-9]+ Kr'
key q
quit_client

# The server the script started is gone with the client.
for _ in $(seq 1 100); do
  listening || break
  sleep 0.05
done
listening && fail "the server still listens after the client quit"
grep -qF "stopped" "$data/server.log" || fail "the server did not stop cleanly"
echo "PASS"
