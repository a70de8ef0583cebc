#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; build/fuzz) and runs them.
#
#   scripts/fuzz.sh build            only builds them (the test command, before its tests)
#   scripts/fuzz.sh short            every target a few seconds (the test command)
#   scripts/fuzz.sh long [N|Ns]      every target N runs (default 10000000), or N seconds
#                                    with a trailing "s"; prints runs, coverage and crashes
#   scripts/fuzz.sh long N target..  only the named targets (frames, messages, ...)
#
# Each target starts from its seed corpus in tests/fuzz/corpus/<target> (kept
# in the repository; every file there is replayed, reproducers of fixed faults
# included) and keeps what it finds in build/fuzz/corpus/<target>. A crash or
# a broken property leaves its input in build/fuzz/artifacts/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-short}
shift || true
limit=${1:-10000000}
[ $# -gt 0 ] && shift
jobs=$(nproc 2>/dev/null || echo 2)

case $mode in
    short | long | build) ;;
    *) echo "usage: scripts/fuzz.sh build | short | long [runs|seconds s] [target...]" >&2; exit 2 ;;
esac

build=$root/build/fuzz
if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER"); else launcher=(); fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_FUZZ=ON -DTARVO_WERROR=ON \
    "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
[ "$mode" = build ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for c in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$c")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
case $mode in
    short) budget=(-max_total_time="${FUZZ_SHORT_SECONDS:-4}") ;;
    long)
        if [[ $limit == *s ]]; then budget=(-max_total_time="${limit%s}"); else budget=(-runs="$limit"); fi ;;
esac

failed=0
printf '%-16s %12s %8s %8s %8s %8s\n' target runs seconds cov ft crashes
for t in "${targets[@]}"; do
    bin=$build/tests/fuzz/fuzz_$t
    [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; failed=1; continue; }
    work=$build/corpus/$t
    mkdir -p "$work"
    log=$build/logs/$t.log
    before=$(find "$build/artifacts" -name "$t-*" 2>/dev/null | wc -l)
    start=$(date +%s)
    status=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$bin" "${budget[@]}" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
    seconds=$(( $(date +%s) - start ))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    ft=$(grep -ao 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
    crashes=$(( $(find "$build/artifacts" -name "$t-*" 2>/dev/null | wc -l) - before ))
    printf '%-16s %12s %8s %8s %8s %8s\n' "$t" "${runs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "$crashes"
    if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        failed=1
        echo "fuzz: $t failed (exit $status); log $log:" >&2
        grep -aE 'property failed|ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -8 >&2 || true
    fi
done
exit $failed
