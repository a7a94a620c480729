#!/usr/bin/env bash
# The TLS the server offers, seen by the real openssl client: TLS 1.2 only
# with forward secrecy and AEAD suites (a CBC-only or static-RSA client is
# refused), TLS 1.3, nothing older; `server --version` and the limits in
# `serve --help`.
source "$(dirname "$0")/hostile_e2e_lib.sh"

# The version is the project's, read from the build description itself.
expected=$(sed -n 's/^project(vantor_bet VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ -n "$expected" ] || fail "no project version in CMakeLists.txt"
version=$("$build/server" --version) || fail "server --version exited with $?"
[ "$version" = "server $expected" ] || fail "server --version printed '$version', not 'server $expected'"

# Every limit a hostile network calls for can be set, and says so in --help.
help=$("$build/server" serve --help)
for option in --max-connections --max-per-source --login-grace --max-registrations-per-source; do
  grep -q -- "$option" <<<"$help" || fail "serve --help does not list $option"
done

start_server

# handshake OPTIONS...: sends PING over a fresh TLS connection; prints what came back.
handshake() {
  { printf 'PING\n'; sleep 1; } | timeout 20 openssl s_client -connect "127.0.0.1:$port" -quiet -no_ign_eof "$@" 2>"$work/s_client.err" || true
}

served() {
  local got
  got=$(handshake "$@")
  [ "$got" = "PONG" ] || { cat "$work/s_client.err" >&2; fail "openssl s_client $* was not served (got '$got')"; }
}
refused() {
  local got
  got=$(handshake "$@")
  [ -z "$got" ] || fail "openssl s_client $* was served: '$got'"
  grep -qi 'handshake failure\|no cipher\|no protocols\|unsupported protocol\|alert' "$work/s_client.err" \
    || { cat "$work/s_client.err" >&2; fail "openssl s_client $* failed for another reason than the handshake"; }
}

served                                         # whatever the client prefers
served -tls1_3
served -tls1_2
served -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256
served -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305
refused -tls1_2 -cipher AES128-SHA             # CBC, static RSA
refused -tls1_2 -cipher ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384
refused -tls1_2 -cipher AES128-GCM-SHA256      # AEAD, but no forward secrecy
refused -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'

stop_server
echo "PASS"
