#!/usr/bin/env bash
# A cluster whose DIR sits in a directory only its owner may enter (a checkout
# in root's private home): it starts, answers, stops, starts again with the
# same data, and destroy leaves nothing behind.
set -euo pipefail
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/pgcluster.sh
private=$(mktemp -d /tmp/tarvo-private.XXXXXX)
chmod 700 "$private"
base=$(mktemp -d /tmp/tarvo-homes.XXXXXX)
chmod 755 "$base"
export TARVO_PG_HOME_BASE=$base/homes
dir=$private/checkout/state/pg
cleanup() {
    "$script" destroy "$dir" >/dev/null 2>&1 || true
    rm -rf "$private" "$base"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$script" start "$dir" >/dev/null
[ "$("$script" psql "$dir" -Atc "SELECT count(*) FROM dual")" = 1 ] || fail "no answer from the new cluster"
"$script" psql "$dir" -qc "CREATE TABLE kept (x int); INSERT INTO kept VALUES (7)"
"$script" stop "$dir"
"$script" start "$dir" >/dev/null
[ "$("$script" psql "$dir" -Atc "SELECT x FROM kept")" = 7 ] || fail "the data did not survive a restart"
home=$(cat "$dir/home" 2>/dev/null || echo "$dir")
[ -d "$home" ] || fail "no cluster directory"
"$script" destroy "$dir"
[ ! -e "$dir" ] || fail "destroy left $dir"
[ ! -e "$home" ] || fail "destroy left $home"
echo "pgcluster in a private directory: ok"
