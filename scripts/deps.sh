#!/usr/bin/env bash
# Installs the Debian packages Tarvo needs, when they are missing. Needs root
# (or sudo) only when something is missing.
#
#   scripts/deps.sh        what building and running need (the run command)
#   scripts/deps.sh test   that and what only the tests need (the test command)
#   scripts/deps.sh package    that and what building the Debian package needs
#   scripts/deps.sh [test|package] PACKAGE...   also the Debian packages named
#                                               (scripts/hacluster.sh asks for Patroni and etcd so)
set -euo pipefail

packages=(g++ cmake make libasio-dev libpq-dev postgresql-15 postgresql-client-15)
mode=
case ${1:-} in test|package) mode=$1; shift ;; esac
case $mode in
    "") ;;
    test)
        # GoogleTest; clang: the fuzz targets (scripts/fuzz.sh).
        packages+=(libgtest-dev clang libclang-rt-14-dev)
        # The status page's browser test: Debian's chromium, driven from node
        # by playwright-core (installed by the test into the build tree). node
        # and npm may come from elsewhere than Debian; they are added only when
        # missing.
        packages+=(chromium curl)
        command -v node >/dev/null || packages+=(nodejs)
        command -v npm >/dev/null || packages+=(npm)
        # The Debian package's test: dpkg-shlibdeps for its dependencies;
        # systemd-sysusers, -tmpfiles and -analyze.
        packages+=(dpkg-dev systemd)
        ;;
    package) packages+=(dpkg-dev) ;;  # dpkg-shlibdeps finds the package's dependencies
esac
missing=()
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
