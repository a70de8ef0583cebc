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
# Then a control run, asynchronous replication with the primary's WAL sender
# paused before the kill, must lose acknowledged passages: the audit
# is known to see a loss. Exit status 0 when the main run lost and duplicated
# nothing, stored passages again after every failover, and the control run
# lost something.
#
#   scripts/failover.sh
#
# Environment: FAILOVER_TERMINALS (300), FAILOVER_RATE (passages per second
# per terminal, 0.25), FAILOVER_KILLS (3), FAILOVER_GAP (seconds of load
# before each kill, 40), FAILOVER_RESTART_DELAY (seconds the launcher waits
# before starting tarvo again, 0.5), FAILOVER_CONTROL=0 (no control run),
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
restart_delay=${FAILOVER_RESTART_DELAY:-0.5}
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

# The node's REST port (hacluster.sh's ports file: etcd's two, node1's and
# node2's REST ports, then the PostgreSQL ports).
rest_port() {
    local etcd peer rest1 rest2 rest
    read -r etcd peer rest1 rest2 rest <"$1/ports"
    [ "$2" = node1 ] && echo "$rest1" || echo "$rest2"
}

# When the node's PostgreSQL ended its recovery as the new primary after $3
# (epoch seconds): its "selected new timeline ID" line, in the node's log.
promoted_at() {
    local log=$1/$2/patroni.log after=$3 stamp t
    while read -r stamp; do
        t=$(date -d "$stamp" +%s.%N 2>/dev/null) || continue
        if awk -v t="$t" -v a="$after" 'BEGIN { exit !(t > a) }'; then
            echo "$t"
            return 0
        fi
    done < <(grep -a 'selected new timeline ID' "$log" 2>/dev/null | awk '{ print $1, $2, $3 }')
    return 1
}

# The primary's WAL senders, by their parent (the primary's postmaster).
wal_senders() {
    local home=$1 node=$2 pm
    pm=$(head -n 1 "$home/$node/data/postmaster.pid" 2>/dev/null) || return 1
    ps -o pid=,args= --ppid "$pm" | awk '/walsender/ { print $1 }'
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
# The simulated terminals announce other addresses from loopback sources.
IPNAT=127.0.0.0/8
PARAMS
    {
        "$build/tools/tarvo-passwd" "${TARVO_CAUSU:-CAUSU}" "${TARVO_CAUSU_PASSWORD:-VINDOR}"
        "$build/tools/tarvo-passwd" "$PGUSER" "$PGPASSWORD"
    } >"$run_dir/user.cfg" 2>/dev/null

    # The launcher: starts tarvo again whenever it ends, FAILOVER_RESTART_DELAY later.
    (
        while [ ! -e "$run_dir/stop" ]; do
            (cd "$run_dir" && PGSERVICEFILE=$run_dir/pg_service.conf TARVO_EVENT_LOG=$run_dir/events.log \
                exec "$top/$build/tarvo") >>"$run_dir/tarvo.out" 2>&1 &
            echo $! >"$run_dir/tarvo.pid"
            rc=0
            wait $! || rc=$?
            echo "$(now) $rc" >>"$run_dir/tarvo.exits"
            [ -e "$run_dir/stop" ] || sleep "$restart_delay"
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
        if ! kill -0 "$load_pid" 2>/dev/null; then
            echo "failover: $mode run: the load tool ended before its terminals were primed" >&2
            tail -n 5 "$run_dir/load.err" >&2
            break
        fi
        sleep 0.5
    done
    echo "failover: $mode run: load primed, $nkills kill(s), one every $before s" >&2

    local k primary other t_kill t_promo walsnd other_rest logged p
    for k in $(seq "$nkills"); do
        sleep "$before"
        kill -0 "$load_pid" 2>/dev/null || break
        primary=$(scripts/hacluster.sh primary "$ha") || { echo "failover: no primary before kill $k" >&2; break; }
        other=node1
        [ "$primary" = node1 ] && other=node2
        if [ "$mode" = async ]; then
            # The primary stops sending: what it acknowledges now is on the
            # primary alone. (A paused WAL receiver is not enough: what the
            # sender wrote meanwhile waits in the sockets' buffers, and the
            # receiver reads it all once it runs again.) The kill ends the
            # paused senders with the rest.
            walsnd=$(wal_senders "$home" "$primary" || true)
            [ -n "$walsnd" ] || echo "failover: $mode run: no WAL sender on $primary" >&2
            for p in $walsnd; do kill -STOP "$p"; done
            sleep 8
        fi
        other_rest=$(rest_port "$ha" "$other")
        t_kill=$(now)
        scripts/hacluster.sh kill "$ha" "$primary"
        # The promotion as the new primary's PostgreSQL logged it; Patroni's
        # REST check (polled here) says so a little later.
        t_promo=
        for _ in $(seq 2400); do
            if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$other_rest/primary" ||
                true)" = 200 ]; then
                t_promo=$(now)
                break
            fi
            sleep 0.05
        done
        if [ -n "$t_promo" ] && logged=$(promoted_at "$home" "$other" "$t_kill"); then t_promo=$logged; fi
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

    # From each promotion to the first passage stored after it (the old
    # primary is dead by then: whatever is stored after it, the new one
    # stored), and when the serving tarvo ended after the kill.
    local first ended
    : >"$run_dir/resume"
    while read -r k primary t_kill t_promo; do
        first=0
        if [ "$t_promo" != 0 ]; then
            first=$(psql -X -At "$conninfo" -c \
                "SELECT extract(epoch FROM min(recebido_em)) FROM passagem WHERE recebido_em > to_timestamp($t_promo)" ||
                true)
        fi
        ended=$(awk -v t="$t_kill" '$1 > t { print $1; exit }' "$run_dir/tarvo.exits" 2>/dev/null || true)
        echo "$k $primary $t_kill $t_promo ${first:-0} ${ended:-0}" >>"$run_dir/resume"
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
    awk '{ printf "  failover %d (%s killed): tarvo ended %s after the kill; promoted %.1f s after the kill;" \
                  " first passage stored %s after the promotion\n",
           $1, $2, ($6 > 0 ? sprintf("%.1f s", $6 - $3) : "never"), ($4 > 0 ? $4 - $3 : -1),
           ($5 > 0 && $4 > 0 ? sprintf("%.2f s", $5 - $4) : "never") }' "$work/$mode.resume"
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
duplicated=$(soak_field "$work/sync.load.out" duplicated)
[ "${missing:-x}" = 0 ] && [ "${duplicated:-x}" = 0 ] || status=1
# Every kill made, and passages stored again after each promotion.
[ "$(wc -l <"$work/sync.resume")" -eq "$kills" ] || status=1
awk '$4 <= 0 || $5 <= 0 { bad = 1 } END { exit bad }' "$work/sync.resume" || status=1
report sync "Failover, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores: synchronous replication, $terminals terminals at $rate passages/s each, $kills primary kills"
if [ "$control" != 0 ]; then
    run async 1 "$gap"
    lost=$(soak_field "$work/async.load.out" missing)
    [ "${lost:-0}" -gt 0 ] 2>/dev/null || status=1
    report async "Control: asynchronous replication, the primary's WAL sender paused 8 s before the kill (must lose)"
fi
exit "$status"
