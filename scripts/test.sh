#!/usr/bin/env bash
# Builds Tarvo and runs every test. The tests run under AddressSanitizer and
# UndefinedBehaviorSanitizer; CTest starts and stops a throwaway PostgreSQL
# cluster for them. Every target is also compiled as a user's Release build
# (-O3), so that both stay warning-free: warnings are errors in both here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh test
cmake -S . -B build/check -DCMAKE_BUILD_TYPE=Release -DTARVO_WERROR=ON >/dev/null
cmake --build build/check -j"$jobs"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON -DTARVO_WERROR=ON >/dev/null
cmake --build build/asan -j"$jobs"
# The fuzz targets' own clang build, before the tests rather than beside them.
scripts/fuzz.sh build
cd build/asan
# The integration tests run as one CTest entry per suite, each in a database
# of its own; they mostly wait out real time-outs, so more of them run at once
# than there are cores.
ctest --output-on-failure --no-tests=error -j8 "$@"
