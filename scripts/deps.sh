#!/usr/bin/env bash
# Installs the Debian packages Tarvo needs to build, test and run, when they
# are missing, and any packages named as arguments (scripts/hacluster.sh asks
# for Patroni and etcd this way). Needs root (or sudo) only when something is
# missing.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libasio-dev libpq-dev postgresql-15 postgresql-client-15
          clang libclang-rt-14-dev)  # clang: the fuzz targets (scripts/fuzz.sh)
missing=()
# The status page's browser test: Debian's chromium, driven from node by
# playwright-core (installed by the test into the build tree). node and npm
# may come from elsewhere than Debian; they are added only when missing.
packages+=(chromium curl)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
packages+=("$@")
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deps: missing ${missing[*]} and not root (no sudo)" >&2; exit 1; }
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
