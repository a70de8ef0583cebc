#!/usr/bin/env bash
# Every build/release/... path the README and its docs/ pages show exists after the run command's
# build: its name is one of the targets scripts/run.sh builds, and the target
# lands at that path in a build tree (BUILD_DIR has the same layout).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary_dir=${1:?usage: test_readme_paths.sh BUILD_DIR}

# The run command's build folder and targets, as it sets them.
build= targets=()
eval "$(grep -E '^(build|targets)=' "$root/scripts/run.sh")"
[ -n "$build" ] && [ ${#targets[@]} -gt 0 ] || { echo "scripts/run.sh sets no build= or targets=" >&2; exit 1; }

paths=$(cat "$root/README.md" "$root"/docs/*.md | grep -o "$build/[A-Za-z0-9_./-]*" | sed 's/[.]*$//' | sort -u)
[ -n "$paths" ] || { echo "the README shows no $build/ path" >&2; exit 1; }
bad=0
for path in $paths; do
    rel=${path#"$build"/}
    name=$(basename "$rel")
    if ! printf '%s\n' "${targets[@]}" | grep -qxF "$name"; then
        echo "README shows $path, but scripts/run.sh does not build $name" >&2
        bad=1
    elif [ ! -x "$binary_dir/$rel" ]; then
        echo "README shows $path, but $name is not built at $rel" >&2
        bad=1
    fi
done
[ $bad -eq 0 ] && echo "readme paths: $(echo "$paths" | wc -l) paths, each built by the run command"
exit $bad
