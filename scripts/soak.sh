#!/usr/bin/env bash
# Fault soak: the real tarvo (built as the run command builds it) under
# tarvo-load with hundreds of terminals for a set time, while on a schedule
# PostgreSQL is stopped and started again (tarvo ends itself; the supervisor
# loop here starts it again, as systemd would), terminals are killed in bursts
# and connect again, misbehaving peers send garbage frames and slow partial
# frames, and one terminal never reads its socket. At the end every passage
# the terminals hold as acknowledged is compared with the passage log, and one
# table is printed. Exit status 0 when nothing was missing, duplicated, stored
# unsent or decided wrongly.
#
#   scripts/soak.sh
#
# Environment: SOAK_SECONDS (load time, 600), SOAK_TERMINALS (200),
# SOAK_RATE (passages per second per terminal, 0.25), SOAK_PG_EVERY (seconds
# between database restarts, SOAK_SECONDS / 4), SOAK_PG_DOWN (seconds the
# database stays down, 5), SOAK_KILL_EVERY (seconds between kill bursts, 20),
# SOAK_KILL_COUNT (terminals per burst, 10), SOAK_GARBAGE (garbage peers, 4),
# SOAK_SLOW (slow peers, 4), SOAK_KEEP=1 (keep the work folder).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
seconds=${SOAK_SECONDS:-600}
terminals=${SOAK_TERMINALS:-200}
rate=${SOAK_RATE:-0.25}
pg_every=${SOAK_PG_EVERY:-$((seconds / 4))}
pg_down=${SOAK_PG_DOWN:-5}
kill_every=${SOAK_KILL_EVERY:-20}
kill_count=${SOAK_KILL_COUNT:-10}
garbage=${SOAK_GARBAGE:-4}
slow=${SOAK_SLOW:-4}
copies=200

scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tarvo tarvo-passwd tarvo-load >/dev/null
load=$top/$build/bench/tarvo-load

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/tarvo-soak.XXXXXX)
chmod 755 "$work"
pg=$work/pg
pids=()
cleanup() {
    touch "$work/stop"
    if [ -n "${load_pid:-}" ]; then kill "$load_pid" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -s "$work/tarvo.pid" ]; then kill "$(cat "$work/tarvo.pid")" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    scripts/pgcluster.sh destroy "$pg" >/dev/null 2>&1 || true
    if [ -n "${SOAK_KEEP:-}" ]; then echo "soak: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

TARVO_PG_HOME_BASE=/var/tmp/tarvo-pg scripts/pgcluster.sh start "$pg" >/dev/null
conninfo=$(<"$pg/conninfo")
uri=$(scripts/pgcluster.sh uri "$pg")
datadir=$(<"$pg/datadir")
pgbin=${TARVO_PGBIN:-/usr/lib/postgresql/15/bin}
as_postgres() { if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi; }
export PGUSER=${TARVO_USUARIO:-YDJNLA32} PGPASSWORD=${TARVO_USUARIO_PASSWORD:-PELKAR}
"$load" --setup --db "$conninfo" --terminals "$terminals" --copies "$copies" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])' 2>/dev/null || echo 13652)
# Slots for the terminals, the misbehaving peers and the killed terminals'
# connections that are still being closed.
cat >"$work/Param.txt" <<PARAMS
ACESSO=$uri
DATABASE=TARVO
NKELVOS=$((terminals + garbage + slow + 50))
NCONBD=$terminals
NSEMAF=20
TEMPOSEMAF=0
PORTATCP=$port
# The simulated terminals announce other addresses from loopback sources.
IPNAT=127.0.0.0/8
PARAMS
{
    "$build/tools/tarvo-passwd" "${TARVO_CAUSU:-CAUSU}" "${TARVO_CAUSU_PASSWORD:-VINDOR}"
    "$build/tools/tarvo-passwd" "$PGUSER" "$PGPASSWORD"
} >"$work/user.cfg" 2>/dev/null

# ---- The supervisor: starts tarvo again whenever it ends.
(
    while [ ! -e "$work/stop" ]; do
        (cd "$work" && TARVO_EVENT_LOG=$work/events.log exec "$top/$build/tarvo") >>"$work/tarvo.out" 2>&1 &
        echo $! >"$work/tarvo.pid"
        rc=0
        wait $! || rc=$?
        echo "$(date +%s) $rc" >>"$work/tarvo.exits"
        [ -e "$work/stop" ] || sleep 1
    done
) &
pids+=($!)
for _ in $(seq 200); do
    grep -q "===== Tarvo" "$work"/MensTarvo*.log 2>/dev/null && break
    sleep 0.1
done

# ---- Memory and descriptors of whichever tarvo runs, every second.
(
    while [ ! -e "$work/stop" ]; do
        p=$(cat "$work/tarvo.pid" 2>/dev/null || true)
        if [ -n "$p" ] && [ -r "/proc/$p/status" ]; then
            hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
            fds=$(ls "/proc/$p/fd" 2>/dev/null | wc -l)
            echo "$(date +%s) $p ${hwm:-0} $fds" >>"$work/samples"
        fi
        sleep 1
    done
) &
pids+=($!)

# ---- The load, with its own faults; the database schedule starts with it.
"$load" --server "127.0.0.1:$port" --soak --db "$conninfo" --terminals "$terminals" --rate "$rate" \
    --copies "$copies" --connect-rate 50 --warmup 0 --duration "$seconds" --timeout 10 \
    --kill-every "$kill_every" --kill-count "$kill_count" --garbage-peers "$garbage" --slow-peers "$slow" \
    --label soak >"$work/load.out" 2>"$work/load.err" &
load_pid=$!
until grep -q "primed" "$work/load.err" 2>/dev/null; do
    kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.5
done
start_time=$(date +%s)
fds_start=$(ls "/proc/$(cat "$work/tarvo.pid")/fd" | wc -l)
# The server writes its log of the restarts (as the server user).
touch "$work/pg.log"
[ "$(id -u)" != 0 ] || chown postgres "$work/pg.log"
(
    n=0
    while sleep "$pg_every" && [ ! -e "$work/stop" ] && kill -0 "$load_pid" 2>/dev/null; do
        as_postgres "$pgbin/pg_ctl" stop -D "$datadir" -m fast -w >/dev/null 2>&1 || true
        n=$((n + 1))
        echo "$(date +%s) stop $n" >>"$work/pg.events"
        sleep "$pg_down"
        as_postgres "$pgbin/pg_ctl" start -D "$datadir" -l "$work/pg.log" -w -t 60 >/dev/null 2>&1 || true
        echo "$(date +%s) start $n" >>"$work/pg.events"
    done
) &
pids+=($!)
load_rc=0
wait "$load_pid" || load_rc=$?
end_time=$(date +%s)
tarvo_pid=$(cat "$work/tarvo.pid")
fds_end=$(ls "/proc/$tarvo_pid/fd" 2>/dev/null | wc -l)
# Sockets of the last tarvo left half-closed towards the database.
half_closed=$(ss -xan 2>/dev/null | awk -v inodes=" $(for f in /proc/"$tarvo_pid"/fd/*; do readlink "$f"; done 2>/dev/null |
    sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ') " '$1 == "u_str" && index(inodes, " " $6 " ") && $8 == "0" { n++ } END { print n + 0 }')
touch "$work/stop"

soak=$(grep '^soak ' "$work/load.out" | tail -n 1 || true)
field() { echo "$soak" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
restarts=$(grep -c ' stop ' "$work/pg.events" 2>/dev/null || echo 0)
tarvo_starts=$(($(wc -l <"$work/tarvo.exits" 2>/dev/null || echo 0) + 1))
peak_mb=$(awk '{ if ($3 > m) m = $3 } END { printf "%.0f", m / 1024 }' "$work/samples")
acked=$(field acknowledged)
ran=$((end_time - start_time))

echo
echo "Fault soak, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; $seconds s of load, $terminals terminals at $rate passages/s each"
printf '%-34s %s\n' \
    "load held (acknowledged/s)" "$(awk -v a="${acked:-0}" -v s="$ran" 'BEGIN { printf "%.1f", (s > 0 ? a / s : 0) }')" \
    "passages sent" "$(field sent)" \
    "database restarts" "$restarts" \
    "tarvo starts" "$tarvo_starts" \
    "kill bursts (terminals killed)" "$(field kill_bursts) ($(field killed))" \
    "garbage peers: connections, frames" "$(field garbage_connections), $(field garbage_frames)" \
    "slow-loris connections" "$(field slow_connections)" \
    "deaf terminal: connections, badges" "$(field deaf_connections), $(field deaf_badges)" \
    "acknowledged" "$acked" \
    "stored" "$(field stored)" \
    "missing (acknowledged, not stored)" "$(field missing)" \
    "duplicated" "$(field duplicated)" \
    "stored but never sent" "$(field unsent_stored)" \
    "wrong decisions (replies, stored)" "$(field wrong_replies), $(field wrong_stored)" \
    "tarvo peak memory (MB)" "$peak_mb" \
    "tarvo open fds, start / end" "$fds_start / $fds_end" \
    "half-closed database sockets at end" "$half_closed"
if [ -z "$soak" ]; then
    echo "soak: the load tool gave no result" >&2
    tail -n 20 "$work/load.err" >&2
    exit 1
fi
exit "$load_rc"
