#!/usr/bin/env bash
# The source folders form a stack of tiers (README, Layout): a folder includes
# its own headers and those of the tiers below it, never a folder of its own
# tier nor one above. Lists every include that breaks the order, then checks
# that the folders' includes make no cycle.
set -euo pipefail
cd "$(dirname "$0")/../../src"
# Bottom to top; the folders of one tier are separated by spaces.
tiers=(
    "platform"
    "core"
    "oratcp"
    "link"
    "session console"
    "biometrics"
    "services"
    "commands"
    "access"
    "host"
)
declare -A tier_of=()
for i in "${!tiers[@]}"; do
    for dir in ${tiers[$i]}; do tier_of[$dir]=$i; done
done
bad=0
edges=()
for dir in */; do
    dir=${dir%/}
    [[ -n ${tier_of[$dir]:-} ]] || { echo "folder $dir has no place in the stack"; bad=1; continue; }
    while IFS= read -r line; do
        file=${line%%:*}
        target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
        [[ $target == "$dir" ]] && continue
        edges+=("$dir $target")
        if [[ -z ${tier_of[$target]:-} ]]; then
            echo "$file includes $target/: no folder of the stack"; bad=1
        elif (( tier_of[$target] == tier_of[$dir] )); then
            echo "$file includes $target/: a folder of its own tier"; bad=1
        elif (( tier_of[$target] > tier_of[$dir] )); then
            echo "$file includes $target/: not below $dir/"; bad=1
        fi
    done < <(grep -rHE '^#include "[^/"]+/' "$dir" || true)
done
# The folders' include graph has no cycle (tsort names the folders of one).
if ((${#edges[@]})) && ! loop=$(printf '%s\n' "${edges[@]}" | sort -u | tsort 2>&1 >/dev/null); then
    echo "the folders' includes make a cycle:"
    sed 's/^tsort: /  /' <<<"$loop"
    bad=1
fi
[[ $bad -eq 0 ]] && echo "layers: every include points down"
exit $bad
