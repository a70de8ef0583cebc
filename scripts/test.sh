#!/usr/bin/env bash
# Builds Tarvo and runs every test. The tests run under AddressSanitizer and
# UndefinedBehaviorSanitizer; CTest starts and stops a throwaway PostgreSQL
# cluster for them. The plain build is compiled too, so both stay warning-free.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
cd build/asan
ctest --output-on-failure "$@"
