#!/usr/bin/env bash
# Connects N simulated terminals (default 1000) to a real tarvo with its own
# PostgreSQL cluster, keeps them connected with their polls running for HOLD
# seconds (default 60), and reports tarvo's peak resident memory and thread
# count. Usage: scripts/measure_terminals.sh [N] [HOLD]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
count=${1:-1000}
hold=${2:-60}
jobs=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF >/dev/null
cmake --build build/release -j"$jobs" --target tarvo tarvo-passwd kelvo-sim >/dev/null

work=$(mktemp -d /tmp/tarvo-measure.XXXXXX)
pg=$work/pg
tarvo_pid=
cleanup() {
    [ -n "$tarvo_pid" ] && kill "$tarvo_pid" 2>/dev/null && wait "$tarvo_pid" 2>/dev/null || true
    scripts/pgcluster.sh destroy "$pg" >/dev/null 2>&1 || true
    [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
TARVO_PG_HOME_BASE=/var/tmp/tarvo-pg scripts/pgcluster.sh start "$pg" >/dev/null
uri=$(scripts/pgcluster.sh uri "$pg")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])' 2>/dev/null || echo 13650)
cat >"$work/Param.txt" <<PARAMS
ACESSO=$uri
NKELVOS=$count
NCONBD=$count
NSEMAF=20
TEMPOSEMAF=0
PORTATCP=$port
# The simulated terminals announce other addresses from loopback sources.
IPNAT=127.0.0.0/8
PARAMS
{
    build/release/tools/tarvo-passwd CAUSU VINDOR
    build/release/tools/tarvo-passwd YDJNLA32 PELKAR
} >"$work/user.cfg" 2>/dev/null

(cd "$work" && TARVO_EVENT_LOG=$work/events.log exec "$top/build/release/tarvo") &
tarvo_pid=$!
for _ in $(seq 100); do
    grep -q "===== Tarvo" "$work"/MensTarvo*.log 2>/dev/null && break
    sleep 0.1
done

peak_threads=0
sample() {
    local t
    t=$(awk '/^Threads:/ {print $2}' "/proc/$tarvo_pid/status" 2>/dev/null || echo 0)
    [ "$t" -gt "$peak_threads" ] && peak_threads=$t
    return 0
}
build/release/tools/kelvo-sim --server "127.0.0.1:$port" --count "$count" --hold "$hold" --connect-rate 50 \
    >"$work/sim.log" 2>&1 &
sim_pid=$!
while kill -0 "$sim_pid" 2>/dev/null; do sample; sleep 1; done
sim_rc=0
wait "$sim_pid" || sim_rc=$?
sleep 2
logged_on=$(grep -c " 113 " "$work/events.log" || true)
ended=$(grep -c " 165 " "$work/events.log" || true)
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$tarvo_pid/status")
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$tarvo_pid/status")
tail -n 1 "$work/sim.log"
echo "terminals: $count  held: ${hold}s  simulator exit: $sim_rc"
echo "logons (event 113): $logged_on  ends (event 165): $ended"
echo "tarvo peak resident memory: $((hwm / 1024)) MB  (now $((rss / 1024)) MB)"
echo "tarvo peak threads: $peak_threads  (now $(awk '/^Threads:/ {print $2}' "/proc/$tarvo_pid/status"))"
