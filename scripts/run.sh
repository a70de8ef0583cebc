#!/usr/bin/env bash
# Runs Tarvo for real: installs what is missing, builds, starts the private
# PostgreSQL cluster under the state folder (schema and demo data loaded the
# first time), prepares the working directory and runs tarvo in the foreground.
#
#   TARVO_STATE   state folder (default ./state)
#   PORTATCP      listening port written to a new Param.txt (default 1365)
#   TARVO_EVENT_LOG  file for events instead of syslog
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
state=${TARVO_STATE:-$top/state}
jobs=$(nproc 2>/dev/null || echo 2)

# The server and every tool the README runs from build/release
# (tests/scripts/test_readme_paths.sh holds the README to this list).
build=build/release
targets=(tarvo tarvo-passwd kelvo-sim tarvo-recog log_bench)

scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

mkdir -p "$state/work"

scripts/pgcluster.sh start "$state/pg"

# The cluster listens on a Unix socket whose directory may change between
# starts; the connect string goes into Param.txt as a URI (values end at a blank).
uri=$(scripts/pgcluster.sh uri "$state/pg")

work=$state/work
if [ ! -f "$work/Param.txt" ]; then
    cat >"$work/Param.txt" <<PARAMS
ACESSO=$uri
DATABASE=TARVO
NKELVOS=120
NCONBD=120
PORTATCP=${PORTATCP:-1365}
IPNAT=127.0.0.0/8
EVENTOS=1
LOCALFILE=$(cd "$work" && pwd)/local/
PARAMS
    echo "run: wrote $work/Param.txt"
else
    sed -i "s#^ACESSO=.*#ACESSO=${uri//&/\\&}#" "$work/Param.txt"
    grep -qi '^IPNAT=' "$work/Param.txt" ||
        echo "run: $work/Param.txt has no IPNAT: a terminal must announce the address it connects from" \
            "(kelvo-sim from this machine needs IPNAT=127.0.0.0/8)"
fi
# The demo work files (see "Sending files and collecting records" in the README).
mkdir -p "$work/local"
cp -n db/demo-files/* "$work/local/" 2>/dev/null || true
if [ ! -s "$work/user.cfg" ]; then
    # Written whole or not at all (the tool warns that a password given as an
    # argument is visible; here it is the default or the operator's variable).
    (
        umask 077
        "$build/tools/tarvo-passwd" CAUSU "${TARVO_CAUSU_PASSWORD:-VINDOR}" 2>/dev/null &&
            "$build/tools/tarvo-passwd" YDJNLA32 "${TARVO_USUARIO_PASSWORD:-PELKAR}" 2>/dev/null
    ) >"$work/user.cfg.new" || {
        rm -f "$work/user.cfg.new"
        echo "run: tarvo-passwd could not write user.cfg" >&2
        exit 1
    }
    mv "$work/user.cfg.new" "$work/user.cfg"
    echo "run: wrote $work/user.cfg"
fi

# Events go to syslog; where no syslog daemon listens, keep them in a file.
if [ -z "${TARVO_EVENT_LOG:-}" ] && [ ! -S /dev/log ]; then
    export TARVO_EVENT_LOG=$work/events.log
    echo "run: no syslog here, events go to $TARVO_EVENT_LOG"
fi
echo "run: tarvo in $work (Ctrl+C stops it; the database keeps running: scripts/pgcluster.sh stop $state/pg)"
cd "$work"
exec "$top/$build/tarvo"
