#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and benchmarks: everything lives in
# one folder (data, Unix socket, log), nothing depends on a system service.
#
#   pg_cluster.sh start DIR [--no-fsync] [--tcp PORT]
#       creates the cluster on first use, starts it and prints the URI of its
#       "postgres" database. --no-fsync trades crash safety of the machine for
#       speed (a killed server loses nothing either way); --tcp also listens
#       on 127.0.0.1:PORT.
#   pg_cluster.sh stop DIR        stops the cluster and removes DIR
#   pg_cluster.sh restart DIR [--immediate]
#                                 restarts it (--immediate: like a crash)
#   pg_cluster.sh uri DIR [DB]    the URI of database DB (default postgres)
#
# Roles: the superuser "postgres" logs in without a password (local socket
# and loopback); every other role must give its password (scram-sha-256).
# As root, the cluster runs as the unprivileged "postgres" user (or nobody).
set -euo pipefail

usage() {
  sed -n '2,17p' "$0" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
shift 2

bindir=${VB_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  if command -v pg_config >/dev/null 2>&1 && [ -x "$(pg_config --bindir)/initdb" ]; then
    bindir=$(pg_config --bindir)
  else
    bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  fi
fi
[ -x "$bindir/initdb" ] || { echo "pg_cluster: no initdb found (install postgresql-15)" >&2; exit 1; }

run_as=()
owner=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  if id postgres >/dev/null 2>&1; then owner=postgres; else owner=nobody; fi
  run_as=(runuser -u "$owner" --)
fi

data=$dir/data
sock=$dir/socket
port_file=$dir/port

port() { cat "$port_file" 2>/dev/null || echo 5432; }

uri() {
  local db=${1:-postgres}
  echo "postgresql:///$db?host=$sock&port=$(port)&user=postgres"
}

pgctl() { "${run_as[@]}" "$bindir/pg_ctl" -D "$data" "$@"; }

start() {
  local fsync=on tcp=""
  while [ $# -gt 0 ]; do
    case $1 in
      --no-fsync) fsync=off ;;
      --tcp) tcp=$2; shift ;;
      *) usage ;;
    esac
    shift
  done
  if [ ! -f "$data/PG_VERSION" ]; then
    mkdir -p "$dir"
    mkdir -p "$sock"
    chmod 0755 "$dir"
    [ ${#run_as[@]} -eq 0 ] || chown -R "$owner" "$dir"
    "${run_as[@]}" "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    echo "${tcp:-5432}" >"$port_file"
    cat >"$data/pg_hba.conf" <<EOF
local all postgres trust
local all all scram-sha-256
host all postgres 127.0.0.1/32 trust
host all all 127.0.0.1/32 scram-sha-256
EOF
    cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '${tcp:+127.0.0.1}'
port = $(port)
unix_socket_directories = '$sock'
fsync = $fsync
full_page_writes = $fsync
shared_buffers = 16MB
max_connections = 200
EOF
    [ ${#run_as[@]} -eq 0 ] || chown "$owner" "$data/pg_hba.conf" "$port_file"
  fi
  if ! pgctl status >/dev/null 2>&1; then
    pgctl -l "$dir/server.log" -w -t 60 start >/dev/null || { tail -n 20 "$dir/server.log" >&2; exit 1; }
  fi
  uri
}

stop() {
  if [ -f "$data/PG_VERSION" ]; then
    pgctl -m fast -w -t 60 stop >/dev/null 2>&1 || pgctl -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

restart() {
  local mode=fast
  [ "${1:-}" = --immediate ] && mode=immediate
  pgctl -m "$mode" -w -t 60 -l "$dir/server.log" restart >/dev/null
}

case $cmd in
  start) start "$@" ;;
  stop) stop ;;
  restart) restart "$@" ;;
  uri) uri "$@" ;;
  *) usage ;;
esac
