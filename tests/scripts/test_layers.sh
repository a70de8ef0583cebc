#!/usr/bin/env bash
# The source folders form a stack: each includes only the folders below it
# (README, Layout). Lists every include that breaks the order.
set -euo pipefail
cd "$(dirname "$0")/../../src"
declare -A allowed=(
    [platform]="platform"
    [core]="platform core"
    [oratcp]="platform core oratcp"
    [link]="platform core oratcp link"
    [access]="platform core oratcp link access commands services biometrics"
    [commands]="platform core oratcp link access commands services biometrics"
    [services]="platform core oratcp link access commands services biometrics"
    [biometrics]="platform core oratcp link access commands services biometrics"
    [console]="platform core oratcp link console"
    [host]="platform core oratcp link access commands services biometrics console host"
)
bad=0
for dir in */; do
    dir=${dir%/}
    [[ -n ${allowed[$dir]:-} ]] || { echo "folder $dir has no place in the stack"; bad=1; continue; }
    while IFS= read -r line; do
        file=${line%%:*}
        target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
        [[ " ${allowed[$dir]} " == *" $target "* ]] || { echo "$file includes $target/: not below $dir/"; bad=1; }
    done < <(grep -rHE '^#include "[^/"]+/' "$dir" || true)
done
[[ $bad -eq 0 ]] && echo "layers: every include points down"
exit $bad
