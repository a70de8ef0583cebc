#!/usr/bin/env bash
# Makes copies of the test cluster's loaded "tarvo" database, one per CTest
# entry that runs in parallel with others:  pg_databases.sh PGDIR NAME...
# A copy made from the template has the schema, functions, demo rows and
# grants of the original; the server's roles belong to the whole cluster.
set -euo pipefail
dir=$1
shift
script=$(cd "$(dirname "$0")/../../scripts" && pwd)/pgcluster.sh
args=()
for db in "$@"; do
    [[ $db =~ ^[a-z][a-z0-9_]*$ ]] || { echo "pg_databases: bad database name '$db'" >&2; exit 2; }
    args+=(-c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db TEMPLATE tarvo")
done
[[ ${#args[@]} -eq 0 ]] || "$script" psql "$dir" -d postgres -q -v ON_ERROR_STOP=1 "${args[@]}"
