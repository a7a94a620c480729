# The ledger of one end-to-end script (sourced by the script libraries once
# $work exists, not run). VB_E2E_LEDGER picks the backend:
#   sqlite    (default) a file in $work;
#   postgres  a fresh database in a throwaway PostgreSQL cluster: the CTest
#             run's (VB_PG_CLUSTER, see scripts/pg_cluster.sh) or, when the
#             script runs by hand, one of its own. Without PostgreSQL
#             installed the script exits 77 (skipped).
# Sets $ledger, what `server serve/audit --db` take. ledger_cleanup (call it
# from the script's EXIT trap) drops the database and the script's own cluster.

ledger_backend=${VB_E2E_LEDGER:-sqlite}
ledger_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ledger_admin=
ledger_db=
ledger_own_cluster=

pg_cluster() { bash "$ledger_repo/scripts/pg_cluster.sh" "$@"; }

ledger_cleanup() {
  if [ -n "$ledger_db" ]; then
    psql "$ledger_admin" -qX -c "DROP DATABASE IF EXISTS $ledger_db WITH (FORCE)" >/dev/null 2>&1 || true
    ledger_db=
  fi
  if [ -n "$ledger_own_cluster" ]; then
    pg_cluster stop "$ledger_own_cluster" >/dev/null 2>&1 || true
    ledger_own_cluster=
  fi
}

case $ledger_backend in
  sqlite)
    ledger=$work/ledger.db
    ;;
  postgres)
    if ! command -v psql >/dev/null 2>&1 || ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
      echo "cannot run: PostgreSQL is not installed" >&2
      rm -rf "$work"
      exit 77
    fi
    trap ledger_cleanup EXIT  # until the script sets its own trap, which calls it
    cluster=${VB_PG_CLUSTER:-}
    if [ -z "$cluster" ]; then
      # Its own folder beside $work: the cluster's unprivileged owner must
      # reach it, and $work is private.
      cluster=$(mktemp -d "${TMPDIR:-/tmp}/vb-e2e-pg-XXXXXX")
      ledger_own_cluster=$cluster
      pg_cluster start "$cluster" --no-fsync >/dev/null
    fi
    ledger_admin=$(pg_cluster uri "$cluster")
    ledger_db="vb_e2e_$$_${RANDOM}"
    psql "$ledger_admin" -qX -v ON_ERROR_STOP=1 -c "CREATE DATABASE $ledger_db" >/dev/null
    ledger=$(pg_cluster uri "$cluster" "$ledger_db")
    ;;
  *)
    echo "VB_E2E_LEDGER must be sqlite or postgres, not $ledger_backend" >&2
    exit 2
    ;;
esac

# The servers' data folder (an instance keeps its id there) is the script's
# own, never the home folder of whoever runs the tests.
export XDG_DATA_HOME=$work/data

# ledger_sql SQL [VALUE...]: runs one statement on the ledger with each VALUE
# bound to :'v1', :'v2', ... in SQL (as a literal, never spliced into it).
ledger_sql() {
  local sql=$1
  shift
  if [ "$ledger_backend" = postgres ]; then
    local vars=() i=1
    for value in "$@"; do
      vars+=(-v "v$i=$value")
      i=$((i + 1))
    done
    printf '%s\n' "$sql" | psql "$ledger" -qX -v ON_ERROR_STOP=1 "${vars[@]}" >/dev/null
  else
    /usr/bin/python3 - "$ledger" "$sql" "$@" <<'PY'
import re, sqlite3, sys
path, sql, values = sys.argv[1], sys.argv[2], sys.argv[3:]
order = [int(n) - 1 for n in re.findall(r":'v(\d+)'", sql)]
db = sqlite3.connect(path)
db.execute(re.sub(r":'v\d+'", "?", sql), [values[i] for i in order])
db.commit()
PY
  fi
}
