#!/usr/bin/env bash
# Trust across restarts: the next start logs in by itself with the saved
# credentials; a server that comes back with another key is refused with the
# key-change message until `forget-host` resets trust for its address.
source "$(dirname "$0")/server_e2e_lib.sh"

start_server "$work/identity"
first=$(fingerprint_of "$work/identity")

start_client_at_server
wait_for "Connected to 127.0.0.1:$port"
credentials_prompt register bob hunter2
wait_for "Successfully registered as bob"
credentials_prompt login bob hunter2
wait_for "Logged in as bob"
quit_client

# The next start goes back to the same host and logs in unasked.
start_client
wait_for "Connected to 127.0.0.1:$port"
wait_for "Authenticated as bob"
screen | grep -qF "First contact" && fail "a pinned key was treated as a first contact"
quit_client

# The server is reinstalled with a new key on the same address.
stop_server
start_server "$work/identity-new" "127.0.0.1:$port"
second=$(fingerprint_of "$work/identity-new")
[ "$first" != "$second" ] || fail "the new identity has the old key"

start_client
wait_for "HOST KEY CHANGED for this server!"
wait_for "expected fingerprint: $first"
wait_for "observed fingerprint: $second"
screen | grep -qF "Authenticated as" && fail "credentials were sent to a changed key"
type_line "forget-host 127.0.0.1:$port"
type_line "connect 127.0.0.1:$port"
wait_for "First contact with 127.0.0.1:$port: trusting a new certificate."
wait_for "Fingerprint: $second"
wait_for "Connected to 127.0.0.1:$port with ping delay:"
quit_client
echo "PASS"
