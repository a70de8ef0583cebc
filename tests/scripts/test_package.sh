#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: control
# fields and dependencies, the files and where they go, the conffile, the
# systemd unit, the maintainer scripts; then installs it with dpkg into a
# throw-away root (its scripts honour DPKG_ROOT, so they create the tarvo
# user and /var/lib/tarvo there, never on this machine), runs an installed
# tool, and purges it again.
#   test_package.sh BUILD_DIR    (an existing build directory is used as configured)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:?build directory}

bad=0
fail() { echo "FAIL: $*"; bad=1; }
expect() { # what, command...
    local what=$1
    shift
    "$@" >/dev/null 2>&1 || fail "$what"
}

deb=$("$source_dir/scripts/package.sh" "$build" | tail -n1)
[ -f "$deb" ] || { echo "FAIL: no package built ($deb)"; exit 1; }
echo "package: $deb"
work=$(mktemp -d /tmp/tarvo-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- Control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarvo ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Version)" ] || fail "no Version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
for dep in libpq5 libc6 libstdc++6 systemd; do
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$dep" || fail "Depends lacks $dep: $depends"
done

# ---- Files ----
dpkg-deb -c "$deb" >"$work/contents"
for f in usr/bin/tarvo usr/bin/tarvo-passwd usr/bin/kelvo-sim usr/bin/tarvo-recog \
         lib/systemd/system/tarvo.service etc/tarvo/Param.txt \
         usr/share/tarvo/schema.sql usr/share/tarvo/procedures.sql usr/share/tarvo/demo.sql \
         usr/share/tarvo/secrets.env.sample usr/lib/sysusers.d/tarvo.conf usr/lib/tmpfiles.d/tarvo.conf; do
    grep -Eq " \./$f\$" "$work/contents" || fail "package lacks /$f"
done
for f in usr/bin/tarvo usr/bin/tarvo-passwd usr/bin/kelvo-sim usr/bin/tarvo-recog; do
    grep -Eq "^-rwxr-xr-x root/root .* \./$f\$" "$work/contents" || fail "/$f is not an executable of root"
done
# Nothing of the build or the tests; no user.cfg or secret shipped.
if grep -Eq 'tarvo_(unit|integration|console)_tests|tarvo-load|user\.cfg|secrets\.env$' "$work/contents"; then
    fail "package holds a test, a load tool or a secret file"
fi

# ---- Control part: conffile and maintainer scripts ----
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/tarvo/Param.txt ] || fail "conffiles: $(cat "$work/control/conffiles")"
for s in postinst prerm postrm; do
    [ -x "$work/control/$s" ] || { fail "no executable $s"; continue; }
    expect "$s is not valid sh" sh -n "$work/control/$s"
done
grep -q 'systemd-sysusers' "$work/control/postinst" || fail "postinst does not create the user"
grep -q 'systemd-tmpfiles --create' "$work/control/postinst" || fail "postinst does not create /var/lib/tarvo"

# ---- The files' contents ----
dpkg-deb -x "$deb" "$work/x"
unit="$work/x/lib/systemd/system/tarvo.service"
for line in Type=notify WatchdogSec=60 NotifyAccess=main ExecStart=/usr/bin/tarvo User=tarvo Group=tarvo \
            WorkingDirectory=/var/lib/tarvo Restart=always EnvironmentFile=-/etc/tarvo/secrets.env \
            WantedBy=multi-user.target; do
    grep -qx "$line" "$unit" || fail "unit lacks $line"
done
# systemd reads the unit without a complaint (its ExecStart pointed at the
# extracted binary, since this machine has none in /usr/bin).
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    sed "s|^ExecStart=/usr/bin/tarvo|ExecStart=$work/x/usr/bin/tarvo|" "$unit" >"$work/units/tarvo.service"
    systemd-analyze verify --man=no "$work/units/tarvo.service" >"$work/verify" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$work/verify")"
    [ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"
fi
grep -Eq '^u tarvo - ' "$work/x/usr/lib/sysusers.d/tarvo.conf" || fail "sysusers.d has no tarvo user"
cmp -s "$work/x/etc/tarvo/Param.txt" "$source_dir/packaging/Param.txt.sample" || fail "Param.txt is not the sample"
# procedures.sql and each part of it in procedures/, which it includes.
for f in schema.sql procedures.sql demo.sql $(cd "$source_dir/db" && ls procedures/*.sql); do
    cmp -s "$work/x/usr/share/tarvo/$f" "$source_dir/db/$f" || fail "/usr/share/tarvo/$f differs from db/$f"
done
# An installed tool runs (its libraries resolve) and writes a user.cfg entry.
entry=$(printf 'secret\n' | "$work/x/usr/bin/tarvo-passwd" CAUSU 2>/dev/null) || fail "tarvo-passwd does not run"
grep -q '^USR=CAUSU' <<<"$entry" || fail "tarvo-passwd wrote: $entry"

# ---- dpkg into a throw-away root ----
# dpkg sets DPKG_ROOT for scripts it runs outside a chroot; the scripts then
# work under it. Only with a dpkg that does so (1.18.5 on).
root="$work/root"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the install into a throw-away root needs root (file owners)"
elif dpkg --compare-versions "$(dpkg-query -W -f='${Version}' dpkg)" ge 1.18.5; then
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
    : >"$root/var/lib/dpkg/status"
    : >"$root/etc/passwd"
    : >"$root/etc/group"
    dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
    if dpkg_root -i "$deb" >"$work/dpkg.out" 2>&1; then
        status=$(dpkg --root="$root" -s tarvo 2>/dev/null | sed -n 's/^Status: //p')
        [ "$status" = "install ok installed" ] || fail "dpkg status in the root: $status"
        dpkg --root="$root" -s tarvo | grep -q '^ /etc/tarvo/Param.txt [0-9a-f]\{32\}$' ||
            fail "dpkg does not hold /etc/tarvo/Param.txt as a conffile"
        grep -q '^tarvo:x:[0-9]*:[0-9]*:[^:]*:/var/lib/tarvo:' "$root/etc/passwd" ||
            fail "no tarvo user in the root: $(cat "$root/etc/passwd")"
        uid=$(awk -F: '$1 == "tarvo" { print $3 }' "$root/etc/passwd")
        for d in var/lib/tarvo var/lib/tarvo/files; do
            [ -d "$root/$d" ] || { fail "no /$d"; continue; }
            [ "$(stat -c '%u %a' "$root/$d")" = "$uid 750" ] || fail "/$d: $(stat -c '%u %a' "$root/$d")"
        done
        [ "$(stat -c '%U %a' "$root/etc/tarvo")" = "root 750" ] || fail "/etc/tarvo: $(stat -c '%U %a' "$root/etc/tarvo")"
        [ "$(readlink "$root/var/lib/tarvo/Param.txt")" = /etc/tarvo/Param.txt ] ||
            fail "/var/lib/tarvo/Param.txt does not lead to /etc/tarvo/Param.txt"
        [ "$(readlink "$root/var/lib/tarvo/user.cfg")" = /etc/tarvo/user.cfg ] ||
            fail "/var/lib/tarvo/user.cfg does not lead to /etc/tarvo/user.cfg"
        # A second configure (an upgrade) keeps what the operator put in place.
        rm "$root/var/lib/tarvo/Param.txt"
        echo "NKELVOS=5" >"$root/var/lib/tarvo/Param.txt"
        echo "USR=CAUSU" >"$root/etc/tarvo/user.cfg"
        dpkg_root -i "$deb" >>"$work/dpkg.out" 2>&1 || fail "reinstall: $(cat "$work/dpkg.out")"
        [ "$(cat "$root/var/lib/tarvo/Param.txt" 2>/dev/null)" = NKELVOS=5 ] || fail "a reinstall replaced the operator's Param.txt"
        [ "$(grep -c '^tarvo:' "$root/etc/passwd")" = 1 ] || fail "a reinstall added the user again"
        # Purge: the working directory and the operator's files go, the user stays.
        dpkg_root --purge tarvo >>"$work/dpkg.out" 2>&1 || fail "purge: $(cat "$work/dpkg.out")"
        for gone in var/lib/tarvo etc/tarvo usr/bin/tarvo lib/systemd/system/tarvo.service; do
            [ ! -e "$root/$gone" ] || fail "/$gone is left after purge"
        done
        grep -q '^tarvo:' "$root/etc/passwd" || fail "purge removed the user"
    else
        fail "dpkg -i into a throw-away root: $(cat "$work/dpkg.out")"
    fi
else
    echo "skipped: dpkg older than 1.18.5 runs no script outside a chroot"
fi

[ $bad -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $bad
