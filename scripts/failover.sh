#!/usr/bin/env bash
# Database failover under load: the real tarvo (built as the run command
# builds it) on a two-node Patroni cluster with synchronous replication
# (scripts/hacluster.sh), under tarvo-load with a few hundred terminals,
# while the primary is killed (SIGKILL of Patroni, its postmaster and its
# backends) several times and rejoins as the standby each time. tarvo ends
# itself when its database goes and the loop here starts it again, as
# systemd would. At the end every passage the terminals hold as acknowledged
# is compared with the passage log (the soak's audit), and the time each
# failover took is printed: from the kill to the promotion, and from the
# promotion to the first passage stored again.
#
# Then a control run, asynchronous replication with the standby's WAL
# receiver paused before the kill, must lose acknowledged passages: the audit
# is known to see a loss. Exit status 0 when the main run lost nothing and the
# control run lost something.
#
#   scripts/failover.sh
#
# Environment: FAILOVER_TERMINALS (300), FAILOVER_RATE (passages per second
# per terminal, 0.25), FAILOVER_KILLS (3), FAILOVER_GAP (seconds of load
# before each kill, 40), FAILOVER_CONTROL=0 (no control run),
# FAILOVER_KEEP=1 (keep the work folder).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
terminals=${FAILOVER_TERMINALS:-300}
rate=${FAILOVER_RATE:-0.25}
kills=${FAILOVER_KILLS:-3}
gap=${FAILOVER_GAP:-40}
control=${FAILOVER_CONTROL:-1}
copies=200

scripts/deps.sh patroni etcd-server etcd-client
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target tarvo tarvo-passwd tarvo-load >/dev/null
load=$top/$build/bench/tarvo-load

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/tarvo-failover.XXXXXX)
chmod 755 "$work"
pids=()
load_pid=
run_dir=
cleanup() {
    stop_run
    if [ -n "${FAILOVER_KEEP:-}" ]; then echo "failover: kept $work"; else rm -rf "$work"; fi
}
stop_run() {
    [ -n "$run_dir" ] || return 0
    touch "$run_dir/stop"
    if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -s "$run_dir/tarvo.pid" ]; then kill "$(cat "$run_dir/tarvo.pid")" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    scripts/hacluster.sh destroy "$run_dir/ha" >/dev/null 2>&1 || true
    pids=()
    load_pid=
    run_dir=
}
trap cleanup EXIT

export PGUSER=${TARVO_USUARIO:-YDJNLA32} PGPASSWORD=${TARVO_USUARIO_PASSWORD:-PELKAR}
now() { date +%s.%N; }

# The standby's WAL receiver, by its parent (the standby's postmaster).
wal_receiver() {
    local home=$1 node=$2 pm
    pm=$(head -n 1 "$home/$node/data/postmaster.pid" 2>/dev/null) || return 1
    ps -o pid=,args= --ppid "$pm" | awk '/walreceiver/ { print $1; exit }'
}

# One run: $1 sync|async, $2 the number of kills, $3 the seconds of load
# before each kill. Leaves the figures in $run_dir.
run() {
    local mode=$1 nkills=$2 before=$3 ha home conninfo port duration
    run_dir=$work/$mode
    mkdir -p "$run_dir"
    chmod 755 "$run_dir"
    ha=$run_dir/ha
    echo "failover: $mode run: starting the cluster" >&2
    TARVO_HA_SYNC=$([ "$mode" = sync ] && echo 1 || echo 0) TARVO_PG_HOME_BASE=/var/tmp/tarvo-pg \
        scripts/hacluster.sh start "$ha" >"$run_dir/hacluster.out"
    home=$( [ -f "$ha/home" ] && cat "$ha/home" || echo "$ha")
    conninfo=$(scripts/hacluster.sh conninfo "$ha")
    "$load" --setup --db "$conninfo" --terminals "$terminals" --copies "$copies" >/dev/null
    # ACESSO names a service of a service file, so that the multi-host
    # connection fits a "Param.txt" line whatever its length.
    {
        echo "[tarvoha]"
        echo "$conninfo" | tr ' ' '\n'
    } >"$run_dir/pg_service.conf"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])')
    cat >"$run_dir/Param.txt" <<PARAMS
ACESSO=tarvoha
DATABASE=TARVO
NKELVOS=$((terminals + 50))
NCONBD=$terminals
NSEMAF=20
TEMPOSEMAF=0
PORTATCP=$port
INSTANCIA=failover-$mode
PARAMS
    {
        "$build/tools/tarvo-passwd" "${TARVO_CAUSU:-CAUSU}" "${TARVO_CAUSU_PASSWORD:-VINDOR}"
        "$build/tools/tarvo-passwd" "$PGUSER" "$PGPASSWORD"
    } >"$run_dir/user.cfg" 2>/dev/null

    # The launcher: starts tarvo again whenever it ends, half a second later.
    (
        while [ ! -e "$run_dir/stop" ]; do
            (cd "$run_dir" && PGSERVICEFILE=$run_dir/pg_service.conf TARVO_EVENT_LOG=$run_dir/events.log \
                exec "$top/$build/tarvo") >>"$run_dir/tarvo.out" 2>&1 &
            echo $! >"$run_dir/tarvo.pid"
            rc=0
            wait $! || rc=$?
            echo "$(now) $rc" >>"$run_dir/tarvo.exits"
            [ -e "$run_dir/stop" ] || sleep 0.5
        done
    ) &
    pids+=($!)
    for _ in $(seq 300); do
        grep -q "===== Tarvo" "$run_dir"/MensTarvo*.log 2>/dev/null && break
        sleep 0.1
    done

    duration=$(((nkills + 1) * before + 30))
    "$load" --server "127.0.0.1:$port" --soak --db "$conninfo" --terminals "$terminals" --rate "$rate" \
        --copies "$copies" --connect-rate 50 --warmup 0 --duration "$duration" --timeout 10 \
        --kill-every 100000 --kill-count 0 --garbage-peers 0 --slow-peers 0 --no-deaf \
        --label "failover-$mode" >"$run_dir/load.out" 2>"$run_dir/load.err" &
    load_pid=$!
    until grep -q "primed" "$run_dir/load.err" 2>/dev/null; do
        kill -0 "$load_pid" 2>/dev/null || break
        sleep 0.5
    done
    echo "failover: $mode run: load primed, $nkills kill(s), one every $before s" >&2

    local k primary other t_kill t_promo walrx
    for k in $(seq "$nkills"); do
        sleep "$before"
        kill -0 "$load_pid" 2>/dev/null || break
        primary=$(scripts/hacluster.sh primary "$ha") || { echo "failover: no primary before kill $k" >&2; break; }
        other=node1
        [ "$primary" = node1 ] && other=node2
        walrx=
        if [ "$mode" = async ]; then
            # The standby stops receiving: what the primary acknowledges now is on the primary alone.
            walrx=$(wal_receiver "$home" "$other" || true)
            [ -z "$walrx" ] || kill -STOP "$walrx"
            sleep 8
        fi
        t_kill=$(now)
        scripts/hacluster.sh kill "$ha" "$primary"
        [ -z "$walrx" ] || kill -CONT "$walrx" 2>/dev/null || true
        t_promo=
        for _ in $(seq 1200); do
            if [ "$(scripts/hacluster.sh primary "$ha" 2>/dev/null || true)" = "$other" ]; then
                t_promo=$(now)
                break
            fi
            sleep 0.1
        done
        echo "$k $primary $t_kill ${t_promo:-0}" >>"$run_dir/kills"
        echo "failover: $mode run: killed $primary; $other primary after" \
            "$(awk -v a="$t_kill" -v b="${t_promo:-0}" 'BEGIN { printf "%.1f s", b - a }')" >&2
        # The killed node rejoins as the standby.
        scripts/hacluster.sh start "$ha" >>"$run_dir/hacluster.out" 2>&1 ||
            echo "failover: $mode run: $primary did not rejoin" >&2
    done
    wait "$load_pid" || true
    load_pid=
    touch "$run_dir/stop"

    # From each promotion to the first passage stored after it.
    local first
    : >"$run_dir/resume"
    while read -r k primary t_kill t_promo; do
        first=$(psql -X -At "$conninfo" -c \
            "SELECT extract(epoch FROM min(recebido_em)) FROM passagem WHERE recebido_em > to_timestamp($t_kill)" ||
            true)
        echo "$k $primary $t_kill $t_promo ${first:-0}" >>"$run_dir/resume"
    done <"$run_dir/kills"
    cp "$run_dir/load.out" "$work/$mode.load.out"
    cp "$run_dir/resume" "$work/$mode.resume"
    cp "$run_dir/tarvo.exits" "$work/$mode.exits" 2>/dev/null || : >"$work/$mode.exits"
    stop_run
}

soak_field() { grep '^soak ' "$1" | tail -n 1 | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'; }

report() {
    local mode=$1 title=$2
    echo
    echo "$title"
    if ! grep -q '^soak ' "$work/$mode.load.out"; then
        echo "  the load tool gave no result"
        return
    fi
    awk '{ printf "  failover %d (%s killed): promoted after %.1f s; first passage stored %.1f s after the promotion\n",
           $1, $2, ($4 > 0 ? $4 - $3 : -1), ($5 > 0 && $4 > 0 ? $5 - $4 : -1) }' "$work/$mode.resume"
    printf '  %-34s %s\n' \
        "tarvo starts" "$(($(wc -l <"$work/$mode.exits") + 1))" \
        "acknowledged" "$(soak_field "$work/$mode.load.out" acknowledged)" \
        "stored" "$(soak_field "$work/$mode.load.out" stored)" \
        "missing (acknowledged, not stored)" "$(soak_field "$work/$mode.load.out" missing)" \
        "duplicated" "$(soak_field "$work/$mode.load.out" duplicated)" \
        "wrong decisions (replies, stored)" \
        "$(soak_field "$work/$mode.load.out" wrong_replies), $(soak_field "$work/$mode.load.out" wrong_stored)"
}

run sync "$kills" "$gap"
status=0
missing=$(soak_field "$work/sync.load.out" missing)
[ "${missing:-x}" = 0 ] || status=1
report sync "Failover, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores: synchronous replication, $terminals terminals at $rate passages/s each, $kills primary kills"
if [ "$control" != 0 ]; then
    run async 1 "$gap"
    lost=$(soak_field "$work/async.load.out" missing)
    [ "${lost:-0}" -gt 0 ] 2>/dev/null || status=1
    report async "Control: asynchronous replication, the standby's WAL receiver paused 8 s before the kill (must lose)"
fi
exit "$status"
