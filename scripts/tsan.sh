#!/usr/bin/env bash
# Runs the integration tests against a ThreadSanitizer build of tarvo and of
# the test programs (build/tsan), and the unit tests, whose log writer, loops,
# pool and recognition client run threads of their own. Arguments go to
# ctest, e.g. a subset:
#     scripts/tsan.sh -R 'integration_link|integration_manager'
# Without arguments the unit entry and every integration entry run. Each
# process writes its reports to build/tsan/tsan-reports/; the script prints
# them and fails when there are any. Reports inside libraries that are not ours are listed in
# tests/tsan.supp.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARVO_TSAN=ON -DTARVO_WERROR=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null || exit 1
cmake --build build/tsan -j"$jobs" --target tarvo tarvo_integration_tests tarvo_unit_tests || exit 1
cd build/tsan
reports=$PWD/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
# exitcode=0: a report does not change a process's exit status (the test that
# checks it would fail for it); the reports are counted here instead.
export TSAN_OPTIONS="log_path=$reports/tsan exitcode=0 second_deadlock_stack=1 suppressions=$PWD/../../tests/tsan.supp ${TSAN_OPTIONS:-}"
if [ $# -eq 0 ]; then set -- -R '^(unit|integration_)'; fi
ctest --output-on-failure -j4 "$@"
status=$?
if compgen -G "$reports/tsan.*" >/dev/null; then
    cat "$reports"/tsan.*
    echo "ThreadSanitizer: $(grep -h -c '^WARNING: ThreadSanitizer' "$reports"/tsan.* | paste -sd+ | bc) report(s) in $reports" >&2
    exit 1
fi
exit $status
