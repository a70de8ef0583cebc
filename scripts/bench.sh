#!/usr/bin/env bash
# Load benchmark of the access road: builds tarvo as the run command does
# (RelWithDebInfo, -O2), starts a private
# PostgreSQL cluster (pgcluster.sh, the run command's settings), configures the
# terminals, and for each run starts tarvo, drives it with tarvo-load, stops it
# and runs the baseline (the same stored-function calls straight through
# libpq, one connection per terminal). Prints one table with the ratios.
#
#   scripts/bench.sh [standard|quick]
#
#   standard  100, 500 and 1000 terminals at 1 badge per terminal every 2 s,
#             then 1000 again with a database connection of their own each
#             (NCONBD = NKELVOS), then saturation with 100 terminals (each
#             starts its next passage as soon as the last one ended); 5 s
#             warm-up, 20 s measured; 6 to 16 minutes on 2 cores
#             (BENCH_REPEAT=3: 17 to 47), as fast as PostgreSQL starts
#             connections there
#   quick     50 and 200 terminals, saturation with 50; 2 s warm-up, 10 s;
#             about 3 minutes
#   console   the cost of watching: saturation with 100 terminals with the
#             status page off, then on (HTTPSTATUS) with the page open in
#             headless Chromium (it refreshes every 2 s) and /metrics scraped
#             every second; each beside its baseline run; about 4 minutes
#   admission the log-on of 10 terminals through two logon gates of one
#             logon a second (NSEMAF=2, TEMPOSEMAF=1), alone and then beside
#             8 peers in a reconnect loop that send garbage; the ratio of the
#             two times (target: beside <= 2 x alone + 1 s, the 1 s being the
#             gates' pause); exit status 1 when it is missed; under a minute
#
# Before its load every terminal (baseline: every connection) is primed: its
# database backend compiles the stored functions on their first calls, which
# a running server's connections are long past. The terminals present copies
# of the demo people (BENCH_COPIES, 200 of each), so that the passages of
# 1000 terminals do not all queue on the rows of five people.
#
# Environment: BENCH_REPEAT (times each pair of runs is repeated; the table
# shows the medians, 1), BENCH_SAT_TERMINALS (terminals of the saturation run),
# BENCH_COPIES (copies of each demo person; 1: the demo people alone),
# BENCH_DURATION, BENCH_WARMUP (seconds), BENCH_NOTICE_SHARE and
# BENCH_OFFLINE_SHARE (percent "I" and "O" in the rate runs, 5 each),
# BENCH_KEEP=1 (keep the work folder with the message files and the cluster),
# BENCH_NCONBD (tarvo's NCONBD, 120 as the setting's default: the terminals
# of the larger runs share 120 database connections),
# BENCH_CONNECT_RATE (terminals connecting per second; 0, the default: all at
# once, as after a restart of the server), BENCH_SIZES (the rate runs'
# terminal counts, e.g. "100"), BENCH_SAT_TERMINALS=0 (no saturation run),
# BENCH_TMPDIR (where the work folder with tarvo's message file goes, /tmp;
# the database cluster stays under /var/tmp), BENCH_SIZES=0 (no rate runs:
# the saturation run alone), BENCH_PROFILE=DIR (during each saturation run
# of tarvo, perf counts its system calls into DIR/syscalls-N.txt and samples
# it with call graphs into DIR/perf-N.data, 10 s each; see the README),
# BENCH_PIN=1 (PostgreSQL on a core of its own and tarvo with the load tool
# on the other, as a deployment has the database apart from the server:
# taskset puts the postmaster and every backend on BENCH_PIN_PG, default CPU
# 0, and tarvo, tarvo-load and pgbench on BENCH_PIN_SERVER, default CPU 1;
# any mode; needs 2 cores).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
mode=${1:-standard}
jobs=$(nproc 2>/dev/null || echo 2)

case $mode in
    standard) sizes=(100 500 1000); sat=${BENCH_SAT_TERMINALS:-100}; warmup=5; duration=20 ;;
    quick) sizes=(50 200); sat=${BENCH_SAT_TERMINALS:-50}; warmup=2; duration=10 ;;
    console) sizes=(); sat=${BENCH_SAT_TERMINALS:-100}; warmup=5; duration=20 ;;
    admission) sizes=(); sat=0; warmup=0; duration=1 ;;
    *) echo "usage: $0 [standard|quick|console|admission]" >&2; exit 2 ;;
esac
[ -n "${BENCH_SIZES:-}" ] && read -r -a sizes <<<"$BENCH_SIZES"
[ "${sizes[*]}" = 0 ] && sizes=()
warmup=${BENCH_WARMUP:-$warmup}
duration=${BENCH_DURATION:-$duration}
repeat=${BENCH_REPEAT:-1}
notice=${BENCH_NOTICE_SHARE:-5}
offline=${BENCH_OFFLINE_SHARE:-5}
copies=${BENCH_COPIES:-200}
connect_rate=${BENCH_CONNECT_RATE:-0}
largest=$sat
admission_terminals=10 admission_peers=8
[ "$mode" = admission ] && largest=$admission_terminals
profile=${BENCH_PROFILE:-}
if [ -n "$profile" ]; then
    command -v perf >/dev/null || { echo "bench: BENCH_PROFILE needs perf (Debian package linux-perf)" >&2; exit 1; }
    mkdir -p "$profile"
    profile=$(cd "$profile" && pwd)
fi
for n in "${sizes[@]}"; do [ "$n" -gt "$largest" ] && largest=$n; done
# BENCH_PIN: the CPUs of PostgreSQL and of the client side (tarvo, the load
# tool); "on_server_cpus CMD..." runs a command on the latter.
pin=${BENCH_PIN:-}
[ "$pin" = 0 ] && pin=
pin_pg=${BENCH_PIN_PG:-0}
pin_server=${BENCH_PIN_SERVER:-1}
on_server=()
if [ -n "$pin" ]; then
    command -v taskset >/dev/null || { echo "bench: BENCH_PIN needs taskset (util-linux)" >&2; exit 1; }
    if [ "$(nproc)" -lt 2 ] && [ -z "${BENCH_PIN_PG:-}${BENCH_PIN_SERVER:-}" ]; then
        echo "bench: BENCH_PIN needs 2 cores" >&2
        exit 1
    fi
    on_server=(taskset -c "$pin_server")
fi

scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tarvo tarvo-passwd tarvo-load >/dev/null
load=$top/$build/bench/tarvo-load

# A socket per terminal on both sides, a database connection per terminal.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((largest * 2 + 200)) ]; then
    echo "bench: open-file limit $(ulimit -n) is too low for $largest terminals" >&2
    exit 1
fi

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/tarvo-bench.XXXXXX")
chmod 755 "$work"
pg=$work/pg
tarvo_pid=
cleanup() {
    if [ -n "$tarvo_pid" ]; then kill "$tarvo_pid" 2>/dev/null && wait "$tarvo_pid" 2>/dev/null || true; fi
    scripts/pgcluster.sh destroy "$pg" >/dev/null 2>&1 || true
    if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

TARVO_PG_HOME_BASE=/var/tmp/tarvo-pg scripts/pgcluster.sh start "$pg" >/dev/null
conninfo=$(<"$pg/conninfo")
uri=$(scripts/pgcluster.sh uri "$pg")
pg_pid=$(head -n 1 "$(<"$pg/datadir")/postmaster.pid")
if [ -n "$pin" ]; then
    # The postmaster and the processes it has started already; the backends
    # it starts later inherit its CPUs.
    for p in "$pg_pid" $(ps -o pid= --ppid "$pg_pid"); do
        taskset -a -cp "$pin_pg" "$p" >/dev/null
    done
    echo "bench: pinned: PostgreSQL on CPU $pin_pg, tarvo and tarvo-load on CPU $pin_server"
fi
export PGUSER=${TARVO_USUARIO:-YDJNLA32} PGPASSWORD=${TARVO_USUARIO_PASSWORD:-PELKAR}
"${on_server[@]}" "$load" --setup --db "$conninfo" --terminals "$largest" --copies "$copies"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])' 2>/dev/null || echo 13651)
# The terminal connections as a site gets them by default (NCONBD=120: the
# terminals of the larger runs share them); all logon gates open and no pause
# between logons, so that 1000 terminals are up within seconds.
nconbd=${BENCH_NCONBD:-120}
cat >"$work/Param.txt" <<PARAMS
ACESSO=$uri
DATABASE=TARVO
NKELVOS=$largest
NCONBD=$nconbd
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

start_tarvo() {
    rm -f "$work"/MensTarvo*.log
    (cd "$work" && TARVO_EVENT_LOG=$work/events.log exec "${on_server[@]}" "$top/$build/tarvo") >"$work/tarvo.out" 2>&1 &
    tarvo_pid=$!
    for _ in $(seq 200); do
        grep -q "===== Tarvo" "$work"/MensTarvo*.log 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench: tarvo did not start" >&2
    cat "$work/tarvo.out" >&2
    exit 1
}
# BENCH_PROFILE: once the warm-up is over, 10 s of system-call counts, then
# 10 s of samples with call graphs, of the running tarvo.
profile_runs=0
start_profile() {
    profile_runs=$((profile_runs + 1))
    local k=$profile_runs syscalls="" s
    for s in pwrite64 write sendto recvfrom poll epoll_wait epoll_ctl futex timerfd_settime; do
        syscalls+="syscalls:sys_enter_$s,"
    done
    (
        sleep "$((warmup + 3))"
        perf stat -e "${syscalls%,}" -p "$tarvo_pid" -o "$profile/syscalls-$k.txt" -- sleep 10 >/dev/null 2>&1
        perf record -F 999 --call-graph dwarf,16384 -p "$tarvo_pid" -o "$profile/perf-$k.data" -- sleep 10 \
            >/dev/null 2>&1
    ) &
    watcher_pids+=($!)
}
stop_tarvo() {
    stop_watchers
    kill "$tarvo_pid" 2>/dev/null || true
    wait "$tarvo_pid" 2>/dev/null || true
    tarvo_pid=
}

# ---- console mode: the status page on, open in a browser, /metrics scraped.
page_on=
watcher_pids=()
page_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18365)
start_watchers() {
    local url=http://127.0.0.1:$page_port/
    for _ in $(seq 50); do curl -fs -o /dev/null "$url" && break; sleep 0.1; done
    chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --user-data-dir="$work/chromium" --remote-debugging-port=0 \
        "$url" >"$work/chromium.out" 2>&1 &
    watcher_pids+=($!)
    (while sleep 1; do curl -fs -o /dev/null "${url}metrics"; done) &
    watcher_pids+=($!)
}
stop_watchers() {
    local p
    for p in "${watcher_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    watcher_pids=()
}

results=$work/results
: >"$results"
day=0
# run NAME TERMINALS RATE(0: saturation) SHARES...
run_pair() {
    local name=$1 n=$2 rate=$3 shares=$4 rate_args log_mb
    if [ "$rate" = 0 ]; then rate_args=(--saturate); else rate_args=(--rate "$rate"); fi
    start_tarvo
    [ -n "$page_on" ] && start_watchers
    [ "$rate" = 0 ] && [ -n "$profile" ] && start_profile
    echo "bench: $name, $n terminals, tarvo"
    # Every terminal connects at once, as after a restart; the log-on time
    # is until the last one has logged on.
    "${on_server[@]}" "$load" --server "127.0.0.1:$port" --terminals "$n" "${rate_args[@]}" $shares \
        --copies "$copies" --connect-rate "$connect_rate" --warmup "$warmup" --duration "$duration" --day "$day" --label "$name" \
        --server-pid "$tarvo_pid" --pg-pid "$pg_pid" 2>&1 | tee -a "$work/load.log" | grep -v '^result ' || true
    grep "^result label=$name mode=tarvo" "$work/load.log" | tail -n 1 >>"$results"
    log_mb=$(du -m "$work"/MensTarvo*.log 2>/dev/null | awk '{s += $1} END {print s + 0}')
    echo "   message file: $log_mb MB"
    stop_tarvo
    day=$((day + 10))
    echo "bench: $name, $n connections, baseline"
    "${on_server[@]}" "$load" --baseline --db "$conninfo" --terminals "$n" "${rate_args[@]}" --copies "$copies" \
        --warmup "$warmup" --duration "$duration" --day "$day" --label "$name" \
        --pg-pid "$pg_pid" 2>&1 | tee -a "$work/load.log" | grep -v '^result ' || true
    grep "^result label=$name mode=baseline" "$work/load.log" | tail -n 1 >>"$results"
    day=$((day + 10))
}

names=()
for ((r = 1; r <= repeat; r++)); do
    for n in "${sizes[@]}"; do
        run_pair "rate-$n" "$n" 0.5 "--notice-share $notice --offline-share $offline"
        [ "$r" -eq 1 ] && names+=("rate-$n")
    done
    # The largest run again with one database connection per terminal: every
    # logon then starts a backend of its own.
    if [ "$mode" = standard ] && [ "$nconbd" -lt "$largest" ]; then
        sed -i "s/^NCONBD=.*/NCONBD=$largest/" "$work/Param.txt"
        run_pair "own-conn-$largest" "$largest" 0.5 "--notice-share $notice --offline-share $offline"
        sed -i "s/^NCONBD=.*/NCONBD=$nconbd/" "$work/Param.txt"
        [ "$r" -eq 1 ] && names+=("own-conn-$largest")
    fi
    if [ "$mode" = console ]; then
        sed -i '/^HTTPSTATUS=/d' "$work/Param.txt"
        page_on=
        run_pair "page-off-$sat" "$sat" 0 ""
        echo "HTTPSTATUS=127.0.0.1:$page_port" >>"$work/Param.txt"
        page_on=1
        run_pair "page-on-$sat" "$sat" 0 ""
        [ "$r" -eq 1 ] && names+=("page-off-$sat" "page-on-$sat")
        continue
    fi
    [ "$sat" -gt 0 ] || continue
    run_pair "saturation-$sat" "$sat" 0 ""
    [ "$r" -eq 1 ] && names+=("saturation-$sat")
done

# ---- The table: medians over the repeats.
value() {  # value NAME MODE KEY
    awk -v name="$1" -v mode="$2" -v key="$3" '
        { delete f; for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
        f["label"] == name && f["mode"] == mode { v[n++] = f[key] + 0 }
        END {
            if (n == 0) { print "-"; exit }
            for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            print (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
        }' "$results"
}
# pair_ratio NAME KEY: median over the repeats of Tarvo's value / the baseline's
# value of the same repeat (the runs of one repeat are side by side in time).
pair_ratio() {
    awk -v name="$1" -v key="$2" '
        { delete f; for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
        f["label"] == name && f["mode"] == "tarvo" { t[nt++] = f[key] + 0 }
        f["label"] == name && f["mode"] == "baseline" { b[nb++] = f[key] + 0 }
        END {
            n = 0
            for (i = 0; i < nt && i < nb; i++) if (b[i] > 0) r[n++] = t[i] / b[i]
            if (n == 0) { print "-"; exit }
            for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (r[j] < r[i]) { x = r[i]; r[i] = r[j]; r[j] = x }
            printf "%.2f\n", (n % 2) ? r[int(n / 2)] : (r[n / 2 - 1] + r[n / 2]) / 2
        }' "$results"
}

# ---- admission mode: the log-on alone and beside garbage peers.
if [ "$mode" = admission ]; then
    sed -i -e "s/^NKELVOS=.*/NKELVOS=$((admission_terminals + admission_peers + 20))/" \
        -e 's/^NSEMAF=.*/NSEMAF=2/' -e 's/^TEMPOSEMAF=.*/TEMPOSEMAF=1/' "$work/Param.txt"
    logon_run() {  # logon_run LABEL GARBAGE_PEERS
        start_tarvo
        echo "bench: $1, $admission_terminals terminals, $2 garbage peers"
        "${on_server[@]}" "$load" --server "127.0.0.1:$port" --terminals "$admission_terminals" --rate 0.1 --connect-rate 0 \
            --no-quiet-check --no-prime --warmup 0 --duration 1 --day "$day" --label "$1" --logon-garbage "$2" \
            2>&1 | tee -a "$work/load.log" | grep -v '^result ' || true
        grep "^result label=$1 mode=tarvo" "$work/load.log" | tail -n 1 >>"$results"
        stop_tarvo
        day=$((day + 10))
        sleep 2  # the gates' pause since the last logon
    }
    for ((r = 1; r <= repeat; r++)); do
        logon_run alone 0
        logon_run beside "$admission_peers"
    done
    alone=$(value alone tarvo logon_s)
    beside=$(value beside tarvo logon_s)
    echo
    echo "Admission, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; runs: $repeat (medians)"
    echo "  log-on of $admission_terminals terminals alone: $alone s; beside $admission_peers garbage peers: $beside s;" \
        "ratio $(awk -v a="$alone" -v b="$beside" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')" \
        "(target: beside <= 2 x alone + 1 s)"
    if [ "$alone" = - ] || [ "$beside" = - ] ||
        ! awk -v a="$alone" -v b="$beside" 'BEGIN { exit !(a > 0 && b > 0 && b <= 2 * a + 1) }'; then
        echo "bench: admission target missed" >&2
        exit 1
    fi
    exit 0
fi

echo
echo "Load benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r); ${warmup} s warm-up, ${duration} s measured, runs: $repeat"
[ -z "$pin" ] || echo "Pinned: PostgreSQL on CPU $pin_pg; tarvo, tarvo-load and pgbench on CPU $pin_server"
printf '%-16s %6s | %8s %8s %5s | %7s %7s %7s %8s %5s | %7s %8s | %5s %5s | %6s %6s %6s %7s | %7s | %7s %7s\n' \
    run terms "Tarvo/s" "base/s" ratio "V-Y p50" "V-Y p99" "V-Y max" "base p99" ratio \
    "road99" "base99" wrong miss "tarvo%" "pg%" "RSS MB" threads "log-on s" "sys%" "b-sys%"
for name in "${names[@]}"; do
    t_rate=$(value "$name" tarvo completed_per_s)
    b_rate=$(value "$name" baseline completed_per_s)
    t_p99=$(value "$name" tarvo first_p99)
    b_p99=$(value "$name" baseline first_p99)
    window=$(value "$name" tarvo window_s)
    printf '%-16s %6s | %8s %8s %5s | %7s %7s %7s %8s %5s | %7s %8s | %5s %5s | %6s %6s %6s %7s | %7s | %7s %7s\n' \
        "$name" "$(value "$name" tarvo terminals)" "$t_rate" "$b_rate" "$(pair_ratio "$name" completed_per_s)" \
        "$(value "$name" tarvo first_p50)" "$t_p99" "$(value "$name" tarvo first_max)" "$b_p99" "$(pair_ratio "$name" first_p99)" \
        "$(value "$name" tarvo whole_p99)" "$(value "$name" baseline whole_p99)" \
        "$(value "$name" tarvo wrong)" "$(value "$name" tarvo missing)" \
        "$(awk -v c="$(value "$name" tarvo server_cpu_s)" -v w="$window" 'BEGIN { printf "%.0f", 100 * c / w }')" \
        "$(awk -v c="$(value "$name" tarvo pg_cpu_s)" -v w="$window" 'BEGIN { printf "%.0f", 100 * c / w }')" \
        "$(value "$name" tarvo rss_peak_mb)" "$(value "$name" tarvo threads_peak)" "$(value "$name" tarvo logon_s)" \
        "$(value "$name" tarvo machine_system_pct)" "$(value "$name" baseline machine_system_pct)"
done
echo "Tarvo/s: passages that went the whole road per second (rate runs include ${notice}% \"I\" and ${offline}% \"O\");"
echo "base/s: the baseline's online passages per second. V-Y: ms from \"V\" sent to \"Y\" received; base p99: the"
echo "baseline's lookup calls (what a \"V\" costs); road99/base99: p99 of the whole road and of the whole call"
echo "sequence. tarvo%/pg%: CPU of tarvo and of PostgreSQL in the Tarvo run (100 = one core). Values are"
echo "medians over the repeats; a ratio is the median of the ratios of the runs made side by side. log-on s: from"
echo "the first connect (every terminal at once unless BENCH_CONNECT_RATE) until every terminal had logged on."
echo "sys%/b-sys%: the machine's system time (kernel work of every process, interrupts included) in percent of all"
echo "cores, in the Tarvo run and in the baseline run."

# What a new database connection costs here, tarvo aside: the connections a
# second PostgreSQL's postmaster takes (pgbench, a new connection per
# transaction, 20 clients as the 20 logon gates).
pgbench=${TARVO_PGBIN:-/usr/lib/postgresql/15/bin}/pgbench
if [ -x "$pgbench" ] && [ ${#sizes[@]} -gt 0 ]; then
    echo 'SELECT 1;' >"$work/connect.sql"
    conn_rate=$("${on_server[@]}" "$pgbench" -n -C -c 20 -j 2 -t 20 -f "$work/connect.sql" "$conninfo" 2>/dev/null |
        awk '/^tps/ { printf "%.0f", $3 }')
    echo "PostgreSQL alone: ${conn_rate:-?} new connections a second (pgbench -C, 20 clients): with one connection"
    echo "per terminal, the logons of $largest terminals need at least $largest / that many seconds."
fi

# The console mode compares its two runs in the table alone.
[ ${#sizes[@]} -eq 0 ] && exit 0
big=rate-${sizes[-1]}
echo
echo "Targets:"
echo "  $big: wrong $(value "$big" tarvo wrong), missing $(value "$big" tarvo missing) (target 0);" \
    "p99 V-Y / baseline p99 = $(pair_ratio "$big" first_p99) (target <= 1, at every size)"
echo "  saturation-$sat: Tarvo / baseline passages per second =" \
    "$(pair_ratio "saturation-$sat" completed_per_s) (target >= 0.95)"
peak=$(awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
             if (f["mode"] == "tarvo" && f["terminals"] + 0 == n && f["rss_peak_mb"] + 0 > m) m = f["rss_peak_mb"] + 0 }
           END { print m + 0 }' n="$largest" "$results")
echo "  peak RSS of tarvo with $largest terminals: $peak MB (target < 100)"
echo "  log-on of $big's terminals: $(value "$big" tarvo logon_s) s (target <= 15; NCONBD=$nconbd)"
if [ "$mode" = standard ] && [ "$nconbd" -lt "$largest" ]; then
    echo "  log-on of own-conn-$largest's terminals: $(value "own-conn-$largest" tarvo logon_s) s (NCONBD=$largest)"
fi
