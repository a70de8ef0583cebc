#!/usr/bin/env bash
# Builds the Debian package tarvo_<version>_<arch>.deb with CPack: a Release
# build of tarvo and its tools only (not the tests), in BUILD_DIR (default
# build/package; an existing build directory, such as the test command's
# build/check, is used as it is configured). Prints the package's path.
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
jobs=$(nproc 2>/dev/null || echo 2)
scripts/deps.sh package

# The package is installed from the targets below alone: `cpack` must not
# build everything first.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
fi
cmake --build "$build" -j"$jobs" --target tarvo tarvo-passwd kelvo-sim tarvo-recog >&2
rm -f "$build"/tarvo_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$(cd "$build" && pwd)"/tarvo_*.deb
